#include "FRCrash/Recording/Tools/FRDate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(FRDate, UTCString) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1462357230, "2016-05-04T10:20:30Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      // A year before 0 keeps its sign, and the text is cut to 20 characters.
      {-62167219201, "-0001-12-31T23:59:59"},
  };
  for (const Case& c : cases) {
    char buffer[21];
    frdate_utcString(time_t(c.seconds), buffer);
    EXPECT_STREQ(c.text, buffer);
  }
  // Years of more than four digits are cut, never written past the 21 bytes.
  for (int64_t seconds : {int64_t(253402300800), INT64_MAX, INT64_MIN}) {
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    frdate_utcString(time_t(seconds), buffer);
    EXPECT_EQ(20u, strlen(buffer));
    EXPECT_EQ('#', buffer[21]);
  }
}
