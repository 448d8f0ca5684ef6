// FRJSONCodec: dynamic values to JSON bytes and back, its options and its error texts.
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fnd::Value;

std::string text(const Value& data) {
  return std::string(data.bytes().begin(), data.bytes().end());
}

std::string encodeText(const Value& v, int options = 0) {
  fnd::OptionalError error;
  Value data = FRJSONCodec::encode(v, options, &error);
  EXPECT_TRUE(data.isData()) << (error ? error->description() : "no error");
  EXPECT_FALSE(error);
  return text(data);
}

Value decodeText(const std::string& json, int options = 0, fnd::OptionalError* error = nullptr) {
  return FRJSONCodec::decode(json.data(), json.size(), options, error);
}

void expectError(const fnd::OptionalError& error, const std::string& description) {
  ASSERT_TRUE(error.has_value()) << description;
  EXPECT_EQ("FRJSONCodecObjC", error->domain());
  EXPECT_EQ(0, error->code());
  EXPECT_EQ(description, error->localizedDescription());
}

TEST(FRJSONCodecEncode, EveryKindOfValue) {
  Value report = Value::dictionary({
      {"s", "text/\"q\""},
      {"i", 42},
      {"big", (long long)9223372036854775807LL},
      {"r", 0.1},
      {"yes", true},
      {"no", false},
      {"nil", Value::null()},
      {"date", Value::date(1462357230.9)},
      {"data", Value::data(std::string("\x01\xAB", 2).data(), 2)},
      {"list", Value::array({1, "two", Value::array(), Value::dictionary()}, false)},
  });
  EXPECT_EQ(R"({"s":"text/\"q\"","i":42,"big":9223372036854775807,"r":0.1,"yes":true,)"
            R"("no":false,"nil":null,"date":"2016-05-04T10:20:30Z","data":"01AB",)"
            R"("list":[1,"two",[],{}]})",
            encodeText(report));
  EXPECT_EQ(R"("top")", encodeText("top"));  // a scalar alone is written as it is
  // Control bytes in texts and names are escaped, and the document reads back whole.
  Value odd = Value::dictionary({{"name\x01", "bell\x07 esc\x1B[0m"}});
  EXPECT_EQ(R"({"name\u0001":"bell\u0007 esc\u001b[0m"})", encodeText(odd));
  fnd::OptionalError error;
  EXPECT_EQ(odd.get("name\x01").string(),
            decodeText(encodeText(odd), 0, &error).get("name\x01").string());
  EXPECT_FALSE(error);
}

TEST(FRJSONCodecEncode, SortedAndPretty) {
  Value v = Value::dictionary({{"b", 1}, {"a", Value::dictionary({{"z", 1}, {"y", 2}})}});
  EXPECT_EQ(R"({"b":1,"a":{"z":1,"y":2}})", encodeText(v));
  EXPECT_EQ(R"({"a":{"y":2,"z":1},"b":1})", encodeText(v, FRJSONEncodeOptionSorted));
  EXPECT_EQ("{\n    \"a\": {\n        \"y\": 2,\n        \"z\": 1\n    },\n    \"b\": 1\n}",
            encodeText(v, FRJSONEncodeOptionSorted | FRJSONEncodeOptionPrettyPrint));
}

TEST(FRJSONCodecEncode, Failures) {
  fnd::OptionalError error;
  EXPECT_TRUE(FRJSONCodec::encode(Value(), 0, &error).isNone());
  expectError(error, "Could not determine type of nil");

  // Deeper than the encoder's level table, and a container that holds itself: refused, with a
  // reason, instead of running off the table or the stack.
  Value deep = Value::array();
  Value inner = deep;
  for (int i = 0; i < 250; i++) {
    Value next = Value::array();
    inner.append(next);
    inner = next;
  }
  EXPECT_TRUE(FRJSONCodec::encode(deep, 0, &error).isNone());
  expectError(error, "Nesting too deep");
  Value cycle = Value::array();
  cycle.append(cycle);
  EXPECT_TRUE(FRJSONCodec::encode(cycle, 0, &error).isNone());
  expectError(error, "Nesting too deep");
  cycle.removeAt(0);

  // No out-parameter: still no crash.
  EXPECT_TRUE(FRJSONCodec::encode(Value(), 0, nullptr).isNone());
}

TEST(FRJSONCodecDecode, BuildsMutableContainersOfTheRightKinds) {
  fnd::OptionalError error;
  Value v = decodeText(
      R"({"a":[1,-2.5,true,false,null,"x\u00e9"],"b":{},"c":12345678901234567890})", 0, &error);
  ASSERT_TRUE(v.isDictionary()) << (error ? error->description() : "");
  EXPECT_FALSE(error);
  EXPECT_TRUE(v.isMutable());
  Value a = v["a"];
  ASSERT_TRUE(a.isArray());
  EXPECT_TRUE(a.isMutable());
  EXPECT_TRUE(v["b"].isMutable());
  ASSERT_EQ(6u, a.count());
  EXPECT_TRUE(a.at(0).isInteger());
  EXPECT_EQ(1, a.at(0).integerValue());
  EXPECT_TRUE(a.at(1).isReal());
  EXPECT_EQ(-2.5, a.at(1).doubleValue());
  EXPECT_TRUE(a.at(2).isBool());
  EXPECT_TRUE(a.at(2).boolValue());
  EXPECT_TRUE(a.at(3).isBool());
  EXPECT_FALSE(a.at(3).boolValue());
  EXPECT_TRUE(a.at(4).isNull());
  EXPECT_EQ("x\xC3\xA9", a.at(5).string());
  EXPECT_TRUE(v["c"].isReal());

  // Decoding what we encoded gives the same values back (reals only to six digits).
  v.remove("c");
  EXPECT_EQ(v, decodeText(encodeText(v))) << encodeText(v);
  EXPECT_EQ(v, decodeText(encodeText(v, FRJSONEncodeOptionPrettyPrint)));
}

TEST(FRJSONCodecDecode, ErrorTexts) {
  struct Case {
    std::string json;
    const char* description;
  } cases[] = {
      {"123", "Incomplete data (offset 3)"},
      {"123 ", "Type NSNumber not allowed as top level container"},
      {"\"s\"", "Type NSString not allowed as top level container"},
      {"null ", "Type NSNull not allowed as top level container"},
      {"[1,,2]", "Invalid character (offset 3)"},
      {"", "Incomplete data (offset 0)"},
      {std::string(600, '['), "Nesting too deep (offset 512)"},
  };
  for (const Case& c : cases) {
    fnd::OptionalError error;
    EXPECT_TRUE(decodeText(c.json, 0, &error).isNone()) << c.json;
    expectError(error, c.description);
  }
  // Not data at all reads as no bytes; a text value is read as its bytes.
  fnd::OptionalError error;
  EXPECT_TRUE(FRJSONCodec::decode(Value(), 0, &error).isNone());
  expectError(error, "Incomplete data (offset 0)");
  EXPECT_EQ(Value::array({Value(1)}), FRJSONCodec::decode(Value("[1]"), 0, &error));
  EXPECT_EQ(Value::array({Value(2)}), FRJSONCodec::decode(fnd::Bytes{'[', '2', ']'}, 0, &error));
}

TEST(FRJSONCodecDecode, Options) {
  const std::string json = R"({"a":[null,1,null],"n":null,"o":{"m":null}})";
  EXPECT_EQ(Value::dictionary({{"a", Value::array({Value::null(), 1, Value::null()})},
                               {"n", Value::null()},
                               {"o", Value::dictionary({{"m", Value::null()}})}}),
            decodeText(json));
  EXPECT_EQ(Value::dictionary({{"a", Value::array({Value(1)})},
                               {"n", Value::null()},
                               {"o", Value::dictionary({{"m", Value::null()}})}}),
            decodeText(json, FRJSONDecodeOptionIgnoreNullsInArrays));
  EXPECT_EQ(Value::dictionary({{"a", Value::array({Value::null(), 1, Value::null()})},
                               {"o", Value::dictionary()}}),
            decodeText(json, FRJSONDecodeOptionIgnoreNullsInObjects));

  const std::string partial = R"({"a":[1,)";
  fnd::OptionalError error;
  EXPECT_EQ(Value::dictionary({{"a", Value::array({Value(1)})}}),
            decodeText(partial, FRJSONDecodeOptionKeepPartialObject, &error));
  expectError(error, "Incomplete data (offset 8)");
  EXPECT_TRUE(decodeText(partial, 0, &error).isNone());
  expectError(error, "Incomplete data (offset 8)");
}

// Buffers are sized from the text: no name or string is too long to read (a report with a long
// console-log line or user-info text must never become unreadable).
TEST(FRJSONCodecDecode, LongNamesAndStringsDecodeWhole) {
  for (size_t length : {size_t(7501), size_t(100 * 1024)}) {
    std::string text(length, 's');
    std::string name(length / 3, 'k');
    fnd::OptionalError error;
    Value v = decodeText("{\"" + name + "\":[\"" + text + "\"]}", 0, &error);
    ASSERT_FALSE(v.isNone()) << length << (error ? error->localizedDescription() : "");
    ASSERT_EQ(v.entries().size(), 1u);
    EXPECT_EQ(v.entries().begin()->first, name);
    EXPECT_EQ(v.entries().begin()->second.elements().at(0).string(), text);
  }
}

// Strings whose bytes are not UTF-8 (a name cut inside a character, text read from damaged
// memory) keep their place: each bad byte becomes U+FFFD, in arrays and in objects alike, for
// values and for names.
TEST(FRJSONCodecDecode, InvalidUTF8BecomesReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  fnd::OptionalError error;
  Value v = decodeText(
      "{\"list\":[\"ok\",\"cut\xC3\",\"\xFF\xFE\",\"after\"],\"k\xE9y\":\"v\xC0\x80\"}", 0, &error);
  ASSERT_TRUE(v.isDictionary());
  EXPECT_FALSE(error);
  EXPECT_EQ(Value::array({"ok", "cut" + replacement, replacement + replacement, "after"}),
            v["list"]);
  EXPECT_EQ(Value("v" + replacement + replacement), v["k" + replacement + "y"]);
  // What comes out is valid UTF-8 again, so it encodes and reads back unchanged.
  EXPECT_EQ(v, decodeText(encodeText(v)));
}

TEST(FRJSONCodec, InstanceOptionsAndState) {
  auto codec = FRJSONCodec::codecWithEncodeOptions(
      FRJSONEncodeOptionPrettyPrint | FRJSONEncodeOptionSorted,
      FRJSONDecodeOptionIgnoreNullsInArrays | FRJSONDecodeOptionIgnoreNullsInObjects);
  EXPECT_TRUE(codec->prettyPrint());
  EXPECT_TRUE(codec->sorted());
  EXPECT_TRUE(codec->ignoreNullsInArrays());
  EXPECT_TRUE(codec->ignoreNullsInObjects());
  FRJSONCodec plain(FRJSONEncodeOptionSorted, FRJSONDecodeOptionIgnoreNullsInObjects);
  EXPECT_FALSE(plain.prettyPrint());
  EXPECT_TRUE(plain.sorted());
  EXPECT_FALSE(plain.ignoreNullsInArrays());
  EXPECT_TRUE(plain.ignoreNullsInObjects());
  EXPECT_TRUE(plain.topLevelContainer().isNone());
  EXPECT_TRUE(plain.containerStack().empty());
  EXPECT_FALSE(plain.error());

  // Its callbacks drive a decode of our own: a second container end is refused.
  char buffer[100];
  EXPECT_EQ(0, frjson_decode("[[1]] ", 6, buffer, 100, plain.callbacks(), &plain, nullptr));
  EXPECT_EQ(Value::array({Value::array({Value(1)})}), plain.topLevelContainer());
  EXPECT_TRUE(plain.currentContainer().isNone());
  EXPECT_EQ(FRJSON_ERROR_INVALID_DATA, plain.callbacks()->onEndContainer(&plain));
  expectError(plain.error(), "Already at the top level; no container left to end");
}

}  // namespace
