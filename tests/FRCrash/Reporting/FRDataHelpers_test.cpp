// Error constructors, UTF-8 appending and URL escaping.
#include <gtest/gtest.h>

#include <string>

#include "FRCrash/Reporting/FRAppendUTF8.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRURLEncode.h"

TEST(FRErrorConstructors, BuildFillAndClear) {
  fnd::Value detail = fnd::Value::dictionary({{"k", "v"}});
  // The format mixes printf conversions with %@, which the expected text renders with the value's
  // description. The code -7 shows that negative codes are kept as given.
  fnd::Error e = errorWithDomain("Domain", -7, "code %d: %@ / %@", 3, "text", detail);
  EXPECT_EQ(e.domain(), "Domain");
  EXPECT_EQ(e.code(), -7);
  EXPECT_EQ(e.localizedDescription(), "code 3: text / " + detail.description());
  // The description is the only entry of the information dictionary.
  EXPECT_EQ(e.userInfo(),
            fnd::Value::dictionary({{fnd::kLocalizedDescriptionKey, e.localizedDescription()}}));

  fnd::OptionalError slot;
  // Both helpers return false whether or not they wrote the slot. The filled error equals one
  // built directly with errorWithDomain.
  EXPECT_FALSE(fillError(&slot, "D", 2, "%s", "filled"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, errorWithDomain("D", 2, "filled"));
  EXPECT_FALSE(clearError(&slot));
  EXPECT_FALSE(slot);
  // Absent out-slots: nothing happens, still false.
  EXPECT_FALSE(fillError(nullptr, "D", 2, "%s", "ignored"));
  EXPECT_FALSE(clearError(nullptr));
}

TEST(FRAppendUTF8, AppendsBytesWithoutTerminator) {
  fnd::Bytes data = {'>'};
  // Only the string's bytes are appended, with no terminating zero. A null pointer and an empty
  // string add nothing, as the expected text shows.
  appendUTF8String(data, "h\xc3\xa9");
  appendUTF8String(data, static_cast<const char*>(nullptr));
  appendUTF8String(data, std::string());
  appendUTF8Format(data, "[%d|%@]", 42, fnd::Value("x"));
  EXPECT_EQ(std::string(data.begin(), data.end()), ">h\xc3\xa9[42|x]");
}

TEST(FRURLEncode, EscapesWhatMayNotStandInAURL) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"com.example.Quave-1_2~", "com.example.Quave-1_2~"},
      {":/?#[]@!$&'()*+,;=", ":/?#[]@!$&'()*+,;="},  // reserved characters stay
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\t\n\x7f", "%09%0A%7F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf%C3%A9%20%E2%82%AC"},
  };
  // Unreserved and reserved URL characters pass unchanged. Everything else, including '%' itself,
  // control bytes and each non-ASCII byte, becomes %XX with uppercase hex; for example, a space
  // gives %20.
  for (const Case& c : cases) EXPECT_EQ(URLEncoded(c.input), c.expected) << c.input;
}
