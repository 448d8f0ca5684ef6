/*
 * Tests the foundation value type, its error type and the UTF-8 and path helpers against fixed
 * expectations. A Value acts as a shared handle: copies of it reach the same container, while copy
 * and mutableCopy make deep, independent trees. Dictionaries keep insertion order, and storing or
 * appending a none value is handled specially. The description tests pin the exact text layout of
 * every kind of value. Error falls back to a generic message built from its domain and code when
 * it has no description.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/foundation/Error.h"
#include "platform/foundation/Text.h"

using fnd::Value;

// Assigning a Value does not clone the container, so the later set through inner is seen through
// outer; isIdenticalTo compares identity, not contents.
TEST(Value, SharesTheObjectLikeAPointer) {
  Value outer = Value::dictionary();
  Value inner = Value::dictionary();
  outer.set("a", inner);
  inner.set("b", 1);  // changed through another handle
  EXPECT_EQ(outer["a"]["b"].integerValue(), 1);
  EXPECT_TRUE(outer["a"].isIdenticalTo(inner));
}

// Trace: inserts give z,a,m,b; removing a gives z,m,b; setting z again overwrites it in its first
// place; then storing a default Value deletes m.
TEST(Value, DictionaryKeepsInsertionOrderThroughRemovals) {
  Value d = Value::dictionary();
  for (const char* k : {"z", "a", "m", "b"}) d.set(k, k);
  d.remove("a");
  d.set("z", "again");  // replacing keeps the place
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"z", "m", "b"}));
  EXPECT_EQ(d["z"].string(), "again");
  EXPECT_EQ(d["b"].string(), "b");
  d.set("m", Value());  // storing none removes
  EXPECT_FALSE(d.contains("m"));
}

TEST(Value, ImmutableContainersRefuseChanges) {
  // A false second argument makes the container immutable, so set and append throw logic_error;
  // mutableCopy turns it into the mutable kind.
  Value d = Value::dictionary({{"a", 1}}, false);
  EXPECT_THROW(d.set("b", 2), std::logic_error);
  Value a = Value::array({1, 2}, false);
  EXPECT_THROW(a.append(3), std::logic_error);
  EXPECT_STREQ(d.typeName(), "NSDictionary");
  EXPECT_STREQ(d.mutableCopy().typeName(), "NSMutableDictionary");
}

// Reading past the end answers none, writing past it throws, and appending none is refused.
TEST(Value, ArrayAccessOutsideGivesNone) {
  Value a = Value::array({1});
  EXPECT_TRUE(a.at(1).isNone());
  EXPECT_THROW(a.replace(5, 1), std::out_of_range);
  EXPECT_THROW(a.append(Value()), std::invalid_argument);
}

// Numbers compare by value across int, double and bool, but a string never equals a number.
// integerValue reads leading digits ("42abc" gives 42), truncates 3.9 to 3 and clamps 1e300 to
// INT64_MAX.
TEST(Value, NumbersConvertAndCompareAcrossKinds) {
  EXPECT_EQ(Value(2), Value(2.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value("42abc").integerValue(), 42);
  EXPECT_TRUE(Value("YES").boolValue());
  EXPECT_EQ(Value(3.9).integerValue(), 3);
  EXPECT_EQ(Value(1e300).integerValue(), INT64_MAX);
}

// mutableCopy copies nested containers too, so appending to b["x"] leaves a unchanged. copy()
// freezes a snapshot: it keeps 3 + 1 = 4 elements after b gains a fifth, and its nested array is
// immutable.
TEST(Value, DeepEqualityAndCopies) {
  Value a = Value::dictionary({{"x", Value::array({1, "two", Value::null()})}});
  Value b = a.mutableCopy();
  EXPECT_EQ(a, b);
  b["x"].append(4);
  EXPECT_NE(a, b);
  Value frozen = b.copy();
  b["x"].append(5);  // the copy does not follow
  EXPECT_EQ(frozen["x"].count(), 4u);
  EXPECT_FALSE(frozen["x"].isMutable());
}

// An absent value prints "(null)" and an explicit null "<null>"; data prints as hex in groups of
// four bytes. Dictionaries print with four-space indents and "key = value;" entries, and quote
// keys and strings that contain spaces.
TEST(Value, DescriptionIsThePlatformTextForm) {
  EXPECT_EQ(Value().description(), "(null)");
  EXPECT_EQ(Value("plain").description(), "plain");
  EXPECT_EQ(Value::null().description(), "<null>");
  EXPECT_EQ(Value::data("\x01\x02\x03\x04\x05", 5).description(), "<01020304 05>");
  EXPECT_EQ(Value::date(1462357230).description(), "2016-05-04 10:20:30 +0000");
  Value d = Value::dictionary({{"a", 1}, {"b c", Value::array({"x y", 2.5})}});
  EXPECT_EQ(d.description(),
            "{\n    a = 1;\n    \"b c\" = (\n        \"x y\",\n        2.5\n    );\n}");
}

TEST(Error, DescriptionAndLocalizedDescription) {
  auto e = fnd::Error::withDescription("Domain", -3, "Went wrong");
  EXPECT_EQ(e.localizedDescription(), "Went wrong");
  EXPECT_EQ(e.description(), "Error Domain=Domain Code=-3 \"Went wrong\"");
  fnd::Error bare("D", 7);
  // Without a description, the localized text is a generic sentence naming the domain and the
  // code.
  EXPECT_EQ(bare.localizedDescription(), "The operation couldn't be completed. (D error 7.)");
}

TEST(Text, UTF8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},     {"caf\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true},  {"\xc3", false},
      {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  // Each case pairs bytes with their expected validity; the validator and the converter must agree
  // on every one.
  for (const auto& c : cases) {
    EXPECT_EQ(fnd::isValidUTF8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(fnd::stringFromUTF8(c.bytes.data(), c.bytes.size()).has_value(), c.valid);
  }
  EXPECT_EQ(fnd::lastPathComponent("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(fnd::lastPathComponent("c.txt"), "c.txt");
  // A trailing slash is ignored, and a name without any slash is returned whole.
  EXPECT_EQ(fnd::lastPathComponent("/a/b/"), "b");
}
