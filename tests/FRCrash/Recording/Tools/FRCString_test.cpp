/*
 * Checks that FRCString copies each kind of source (std::string, C string, counted bytes,
 * fnd::Bytes) into its own storage, counts length in bytes and appends a NUL terminator, with a
 * null or empty source giving an empty string.
 */
#include "FRCrash/Recording/Tools/FRCString.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(FRCString, CopiesAndTerminatesEveryKindOfSource) {
  std::string source = "caf\xc3\xa9";
  auto fromString = FRCString::stringWithString(source);
  source[0] = 'X';  // a copy, not a view
  EXPECT_STREQ(fromString->bytes(), "caf\xc3\xa9");
  EXPECT_EQ(fromString->length(), 5u);

  auto fromC = FRCString::stringWithCString("key");
  EXPECT_STREQ(fromC->bytes(), "key");
  EXPECT_EQ(fromC->length(), 3u);
  EXPECT_EQ(FRCString(static_cast<const char*>(nullptr)).length(), 0u);

  const char raw[] = {'a', 'b', 'c', 'd'};
  auto fromData = FRCString::stringWithData(raw, 3);
  EXPECT_EQ(fromData->length(), 3u);
  // Only three of the four bytes are taken, so comparing four bytes checks that a terminator, not
  // 'd', follows "abc".
  EXPECT_EQ(std::memcmp(fromData->bytes(), "abc", 4), 0);  // terminator appended

  fnd::Bytes bytes = {'{', '}', 0, 'z'};
  auto fromBytes = FRCString::stringWithData(bytes);
  EXPECT_EQ(fromBytes->length(), 4u);
  EXPECT_EQ(fromBytes->bytes()[4], '\0');
  EXPECT_STREQ(FRCString(fnd::Bytes{}).bytes(), "");
}
