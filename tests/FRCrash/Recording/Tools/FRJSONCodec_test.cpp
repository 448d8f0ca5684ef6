// The plain-function JSON core: encoder output byte for byte, the decoder's events and statuses,
// re-encoding of texts and files, and the UTC date text.
#include "FRCrash/Recording/Tools/FRJSONCodec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// ---- Encoder helpers -----------------------------------------------------------------------

struct Sink {
  // Holds everything the encoder wrote, as one text, plus the length of each output call, so tests
  // can check both the bytes and how they were split into chunks.
  std::string text;
  std::vector<int> chunkSizes;
  int failAfterBytes = -1;  // refuse data once this much was accepted
};

// Output callback for the encoder: it appends one chunk to the Sink passed as user data, or
// refuses it once the limit is reached.
int appendToSink(const char* data, int length, void* userData) {
  auto* sink = static_cast<Sink*>(userData);
  // The limit is checked against what was already accepted, before appending. A chunk that starts
  // below the limit goes in whole. With failAfterBytes = 1, "[" is accepted at size 0 and the next
  // chunk is refused at size 1.
  if (sink->failAfterBytes >= 0 && static_cast<int>(sink->text.size()) >= sink->failAfterBytes) {
    return FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  sink->text.append(data, length);
  sink->chunkSizes.push_back(length);
  return FRJSON_OK;
}

// Ties an encode context to its own Sink. The constructor starts encoding at once, so each test
// begins with an empty text and no open container.
struct Encoder {
  Sink sink;
  FRJSONEncodeContext ctx;
  explicit Encoder(bool pretty = false) { frjson_beginEncode(&ctx, pretty, appendToSink, &sink); }
  const std::string& text() const { return sink.text; }
};

// ---- Decoder helpers: every event as a line of text ----------------------------------------

struct Events {
  std::string log;
  // A negative value never matches `calls`, so by default no callback fails.
  int failOn = -1;  // return 42 from the n-th callback
  int calls = 0;
  int endData = 0;
};

// Logs the event before deciding its status. The failing event still shows in the log, and
// decoding stops right after it. With failOn = 2 on "[1, 2, 3]", the log ends at "i1;".
int note(void* u, const std::string& line) {
  auto* e = static_cast<Events*>(u);
  e->log += line + ";";
  return ++e->calls == e->failOn ? 42 : 0;
}
// Prefixes a member's name as "name=". Array elements and top-level values have no name and get no
// prefix.
std::string nm(const char* name) {
  return name ? std::string(name) + "=" : "";
}

// The entries are positional, so their order must match the field order of FRJSONDecodeCallbacks.
// Each entry turns one event into a token such as "a=i1", "s:x", "{" or "end".
const FRJSONDecodeCallbacks kRecorder = {
    [](const char* n, bool v, void* u) { return note(u, nm(n) + (v ? "true" : "false")); },
    [](const char* n, double v, void* u) {
      char b[64];
      // %.17g prints enough digits to tell any two doubles apart. An integer too large for int64
      // shows as f1.2345678901234567e+19, which is how the tests tell it from an integer event.
      snprintf(b, sizeof b, "f%.17g", v);
      return note(u, nm(n) + b);
    },
    [](const char* n, int64_t v, void* u) { return note(u, nm(n) + "i" + std::to_string(v)); },
    [](const char* n, void* u) { return note(u, nm(n) + "null"); },
    [](const char* n, const char* v, void* u) { return note(u, nm(n) + "s:" + v); },
    [](const char* n, void* u) { return note(u, nm(n) + "{"); },
    [](const char* n, void* u) { return note(u, nm(n) + "["); },
    [](void* u) { return note(u, "end"); },
    [](void* u) {
      // The end-of-data event is counted, not logged, so logs compare the same whether or not
      // decoding reached the end.
      static_cast<Events*>(u)->endData++;
      return 0;
    },
};

struct Decoded {
  int status;
  std::string log;
  int offset;
  int endData;
};

// Decodes with a fresh scratch buffer of the given size. The offset starts at -1, so a decoder
// that never sets it is visible.
Decoded decode(const std::string& json, int bufferLength = 400) {
  std::vector<char> buffer(bufferLength);
  Events events;
  int offset = -1;
  int rc = frjson_decode(json.data(), static_cast<int>(json.size()), buffer.data(), bufferLength,
                         &kRecorder, &events, &offset);
  return {rc, events.log, offset, events.endData};
}

// Gives a readable form of inputs holding control bytes, for failure messages. Four bytes fit two
// hex digits and the NUL.
std::string hexOf(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// ============================================================================================

TEST(FRJSONEncoder, CompactDocument) {
  Encoder e;
  ASSERT_EQ(0, frjson_beginObject(&e.ctx, nullptr));
  ASSERT_EQ(0, frjson_addStringElement(&e.ctx, "s", "x", FRJSON_SIZE_AUTOMATIC));
  ASSERT_EQ(0, frjson_addIntegerElement(&e.ctx, "i", -42));
  ASSERT_EQ(0, frjson_addBooleanElement(&e.ctx, "t", true));
  ASSERT_EQ(0, frjson_addBooleanElement(&e.ctx, "f", false));
  ASSERT_EQ(0, frjson_addNullElement(&e.ctx, "n"));
  // A null text pointer is written as JSON null, whatever length is given.
  ASSERT_EQ(0, frjson_addStringElement(&e.ctx, "nullString", nullptr, 3));
  ASSERT_EQ(0, frjson_beginArray(&e.ctx, "a"));
  // Inside an array the name is dropped, so this appears as a bare 1.
  ASSERT_EQ(0, frjson_addIntegerElement(&e.ctx, "ignored", 1));
  ASSERT_EQ(0, frjson_beginObject(&e.ctx, nullptr));
  ASSERT_EQ(0, frjson_endContainer(&e.ctx));
  ASSERT_EQ(0, frjson_beginArray(&e.ctx, nullptr));
  ASSERT_EQ(0, frjson_endContainer(&e.ctx));
  ASSERT_EQ(0, frjson_endEncode(&e.ctx));
  EXPECT_EQ(R"({"s":"x","i":-42,"t":true,"f":false,"n":null,"nullString":null,"a":[1,{},[]]})",
            e.text());
  // endEncode closed the "a" array and the outer object, which is where the trailing "]}" comes
  // from.
  EXPECT_EQ(0, e.ctx.containerLevel);
  // Closing at the top level is a no-op.
  EXPECT_EQ(0, frjson_endContainer(&e.ctx));
  EXPECT_EQ(0, frjson_endEncode(&e.ctx));
}

TEST(FRJSONEncoder, PrettyDocument) {
  // Pretty output indents by four spaces per level and puts ": " after names. Empty containers
  // still print as {} and [].
  Encoder e(true);
  frjson_beginObject(&e.ctx, nullptr);
  frjson_addIntegerElement(&e.ctx, "a", 1);
  frjson_beginArray(&e.ctx, "list");
  frjson_addStringElement(&e.ctx, nullptr, "x", 1);
  frjson_beginObject(&e.ctx, nullptr);
  frjson_endContainer(&e.ctx);
  frjson_endContainer(&e.ctx);
  frjson_beginArray(&e.ctx, "empty");
  frjson_endContainer(&e.ctx);
  ASSERT_EQ(0, frjson_endEncode(&e.ctx));
  EXPECT_EQ(
      "{\n"
      "    \"a\": 1,\n"
      "    \"list\": [\n"
      "        \"x\",\n"
      "        {}\n"
      "    ],\n"
      "    \"empty\": []\n"
      "}",
      e.text());
}

TEST(FRJSONEncoder, TopLevelElementsAreSeparatedByCommas) {
  Encoder e;
  // With no container open, names are ignored and values are joined by commas. The output is then
  // a list of values, not one JSON document.
  frjson_addIntegerElement(&e.ctx, "name is ignored", 1);
  frjson_addStringElement(&e.ctx, nullptr, "two", -1);
  EXPECT_EQ("1,\"two\"", e.text());
}

TEST(FRJSONEncoder, MemberWithoutNameFailsAfterItsSeparator) {
  for (bool pretty : {false, true}) {
    Encoder e(pretty);
    frjson_beginObject(&e.ctx, nullptr);
    frjson_addIntegerElement(&e.ctx, "a", 1);
    // The comma separator is written before the missing name is detected. The text is left with a
    // dangling separator, and the container level does not change.
    EXPECT_EQ(FRJSON_ERROR_INVALID_DATA, frjson_addIntegerElement(&e.ctx, nullptr, 2));
    EXPECT_EQ(FRJSON_ERROR_INVALID_DATA, frjson_beginArray(&e.ctx, nullptr));
    // In pretty mode the separator also carries a newline and the indent, so the failed calls
    // leave ",\n    " behind.
    EXPECT_EQ(pretty ? "{\n    \"a\": 1,\n    ,\n    " : "{\"a\":1,,", e.text());
    EXPECT_EQ(1, e.ctx.containerLevel);
  }
}

TEST(FRJSONEncoder, StringEscaping) {
  struct Case {
    std::string in;
    int status;
    std::string out;  // the whole output, as far as it got
  } cases[] = {
      {"plain", 0, "\"plain\""},
      {"q\"b\\s", 0, R"("q\"b\\s")"},
      {"\b\t\n\f\r", 0, R"("\b\t\n\f\r")"},
      {"a/b", 0, "\"a/b\""},
      {"caf\xC3\xA9", 0, "\"caf\xC3\xA9\""},  // UTF-8 passes through
      {"\x7F\xFF", 0, "\"\x7F\xFF\""},
      // Every other control byte as \u00XX, NUL included: the element is never left unfinished.
      {std::string("nul\0x", 5), 0, R"("nul\u0000x")"},
      {"ok\x01", 0, R"("ok\u0001")"},
      {"\x1F\x0B\x1B[0m", 0, R"("\u001f\u000b\u001b[0m")"},
  };
  // Each case gets a fresh encoder. Status and the whole output are both compared, so a partly
  // written element would show.
  for (const Case& c : cases) {
    Encoder e;
    EXPECT_EQ(c.status, frjson_addStringElement(&e.ctx, nullptr, c.in.data(), int(c.in.size())))
        << hexOf(c.in);
    EXPECT_EQ(c.out, e.text()) << hexOf(c.in);
  }
  // Names are escaped the same way.
  Encoder e;
  frjson_beginObject(&e.ctx, nullptr);
  frjson_addNullElement(&e.ctx, "a\"b");
  // The second call must succeed. A control byte in a name is escaped, not refused.
  EXPECT_EQ(0, frjson_addNullElement(&e.ctx, "odd\x02"));
  EXPECT_EQ(R"({"a\"b":null,"odd\u0002":null)", e.text());
}

TEST(FRJSONEncoder, ControlBytesInThreadNamesAndLogLinesReadBackWhole) {
  // Every control byte (NUL aside: decoded strings end at it) in a thread name and a log line,
  // long enough to cross the 512-byte staging buffer, plus a short one through the streamed form.
  std::string name;
  // Bytes 0x01 to 0x1F in turn. 0x7F is added after them and is not a control byte for the
  // encoder, so it passes through as it is.
  for (int c = 1; c < 0x20; c++) name += static_cast<char>(c);
  name += "\x7F worker";
  std::string line;
  while (line.size() < 1500) line += "\x1B[31merror\x1B[0m\tcode\x07\r\n";
  Encoder e;
  frjson_beginObject(&e.ctx, nullptr);
  frjson_beginArray(&e.ctx, "threads");
  frjson_beginObject(&e.ctx, nullptr);
  ASSERT_EQ(0, frjson_addStringElement(&e.ctx, "name", name.data(), int(name.size())));
  frjson_endContainer(&e.ctx);
  frjson_endContainer(&e.ctx);
  // The streamed form writes one string from several appends. Here a single long append goes
  // through it, next to the one-shot form used for the thread name.
  ASSERT_EQ(0, frjson_beginStringElement(&e.ctx, "console_log"));
  ASSERT_EQ(0, frjson_appendStringElement(&e.ctx, line.data(), int(line.size())));
  ASSERT_EQ(0, frjson_endStringElement(&e.ctx));
  ASSERT_EQ(0, frjson_endEncode(&e.ctx));

  // The 8000-byte decode buffer leaves room for the whole log line as one string, so a failure
  // here is about the text, not the buffer.
  Decoded d = decode(e.text(), 8000);
  ASSERT_EQ(0, d.status) << e.text();
  // The decoded strings must equal the inputs byte for byte. Both the one-shot and the streamed
  // forms must escape every control byte in a way the decoder reverses.
  EXPECT_EQ("{;threads=[;{;name=s:" + name + ";end;end;console_log=s:" + line + ";end;", d.log);
  EXPECT_EQ(1, d.endData);
}

TEST(FRJSONEncoder, LongStringsGoOutInChunksOfAtMost512Bytes) {
  std::string in;
  // Every seventh byte is a quote, which doubles on output. The escapes land at many positions
  // relative to the chunk boundaries.
  for (int i = 0; i < 3000; i++) in += (i % 7 == 0) ? '"' : char('a' + i % 26);
  std::string expected = "\"";
  for (char c : in) expected += c == '"' ? std::string("\\\"") : std::string(1, c);
  expected += "\"";

  Encoder whole;
  ASSERT_EQ(0, frjson_addStringElement(&whole.ctx, nullptr, in.data(), int(in.size())));
  EXPECT_EQ(expected, whole.text());
  for (int n : whole.sink.chunkSizes) EXPECT_LE(n, 512);
  // About 3000 bytes plus some 430 escapes gives roughly 3430 output bytes. At 512 bytes per chunk
  // that is at least seven calls, so staying under twelve shows the bytes are batched.
  EXPECT_LT(whole.sink.chunkSizes.size(), 12u);  // not one call per byte

  Encoder pieces;
  frjson_beginStringElement(&pieces.ctx, nullptr);
  // Pieces of 333 bytes do not line up with the 512-byte chunks. The streamed output must still
  // match the one-shot output exactly.
  for (size_t at = 0; at < in.size(); at += 333) {
    ASSERT_EQ(0, frjson_appendStringElement(&pieces.ctx, in.data() + at,
                                            int(std::min<size_t>(333, in.size() - at))));
  }
  // A zero-length append is accepted and adds nothing.
  frjson_appendStringElement(&pieces.ctx, "", 0);
  frjson_endStringElement(&pieces.ctx);
  EXPECT_EQ(expected, pieces.text());
}

TEST(FRJSONEncoder, Numbers) {
  struct Case {
    double value;
    const char* text;
  } reals[] = {
      {0.1, "0.1"},
      {123456789.0, "1.23457e+08"},
      {3.14159265358979, "3.14159"},
      {1000000.0, "1e+06"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      // Not finite: null keeps the document readable.
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : reals) {
    Encoder e;
    // Reals are printed with six significant digits in %g style. For example, 123456789.0 becomes
    // "1.23457e+08", and 3.14159265358979 is cut to "3.14159".
    ASSERT_EQ(0, frjson_addFloatingPointElement(&e.ctx, nullptr, c.value));
    EXPECT_EQ(c.text, e.text()) << c.value;
  }
  struct ICase {
    int64_t value;
    const char* text;
  } ints[] = {{0, "0"},
              {-1, "-1"},
              {9223372036854775807LL, "9223372036854775807"},
              {INT64_MIN, "-9223372036854775808"}};
  for (const ICase& c : ints) {
    Encoder e;
    ASSERT_EQ(0, frjson_addIntegerElement(&e.ctx, nullptr, c.value));
    EXPECT_EQ(c.text, e.text());
  }
}

TEST(FRJSONEncoder, DataAsUpperCaseHex) {
  const unsigned char bytes[] = {0x00, 0x1F, 0xAB, 0xFF};
  Encoder e;
  frjson_beginArray(&e.ctx, nullptr);
  // Bytes are written as upper-case hex, two characters each. A length of 0 or a negative length
  // gives an empty string, not a failure.
  frjson_addDataElement(&e.ctx, nullptr, bytes, 4);
  frjson_addDataElement(&e.ctx, nullptr, bytes, 0);
  frjson_addDataElement(&e.ctx, nullptr, bytes, -5);
  frjson_beginDataElement(&e.ctx, nullptr);
  frjson_appendDataElement(&e.ctx, bytes, 2);
  frjson_appendDataElement(&e.ctx, bytes + 2, 2);
  // A negative length in the streamed form is skipped, so the fourth element holds only the four
  // bytes appended before it.
  frjson_appendDataElement(&e.ctx, bytes, -1);
  frjson_endDataElement(&e.ctx);
  frjson_endEncode(&e.ctx);
  EXPECT_EQ(R"(["001FABFF","","","001FABFF"])", e.text());

  std::vector<unsigned char> big(1000, 0x5A);
  Encoder b;
  ASSERT_EQ(0, frjson_addDataElement(&b.ctx, nullptr, big.data(), 1000));
  std::string hex;
  // 1000 bytes become 2000 hex characters, which must also leave in chunks of at most 512.
  for (int i = 0; i < 1000; i++) hex += "5A";
  EXPECT_EQ("\"" + hex + "\"", b.text());
  for (int n : b.sink.chunkSizes) EXPECT_LE(n, 512);
}

TEST(FRJSONEncoder, RefusesTheTwoHundredthOpenContainer) {
  Encoder e;
  for (int i = 0; i < 199; i++) {
    // Arrays and objects alternate, so each container kind is tested both inside an array and
    // inside an object. In an array the name is ignored.
    ASSERT_EQ(0, i % 2 ? frjson_beginObject(&e.ctx, "o") : frjson_beginArray(&e.ctx, "a")) << i;
  }
  EXPECT_EQ(199, e.ctx.containerLevel);
  size_t before = e.text().size();
  EXPECT_EQ(FRJSON_ERROR_NESTING_TOO_DEEP, frjson_beginArray(&e.ctx, "x"));
  EXPECT_EQ(FRJSON_ERROR_NESTING_TOO_DEEP, frjson_beginObject(&e.ctx, "x"));
  // A refused container writes nothing, not even a separator, unlike a member without a name.
  EXPECT_EQ(before, e.text().size());  // nothing written for the refused container
  EXPECT_EQ(199, e.ctx.containerLevel);
  // endEncode closes all 199 containers in one call.
  ASSERT_EQ(0, frjson_endEncode(&e.ctx));
  EXPECT_EQ(0, e.ctx.containerLevel);

  // What the encoder wrote at its deepest decodes again.
  Decoded d = decode(e.text());
  EXPECT_EQ(0, d.status);
}

TEST(FRJSONEncoder, OutputCallbackRefusalStopsAndIsReturned) {
  Encoder e;
  e.sink.failAfterBytes = 1;
  EXPECT_EQ(0, frjson_beginArray(&e.ctx, nullptr));
  // The sink now holds one byte and refuses more. The refusal status is returned as it is.
  EXPECT_EQ(FRJSON_ERROR_CANNOT_ADD_DATA, frjson_addIntegerElement(&e.ctx, nullptr, 5));
  EXPECT_EQ(FRJSON_ERROR_CANNOT_ADD_DATA,
            frjson_addStringElement(&e.ctx, nullptr, std::string(2000, 'x').c_str(), -1));
  // endEncode still tries to close the array, is refused, and passes the refusal on. The text
  // stays "[".
  EXPECT_EQ(FRJSON_ERROR_CANNOT_ADD_DATA, frjson_endEncode(&e.ctx));
  EXPECT_EQ("[", e.text());
  // A context without an output callback refuses instead of crashing.
  FRJSONEncodeContext bare;
  // No output callback at all: every write is refused with a status.
  frjson_beginEncode(&bare, false, nullptr, nullptr);
  EXPECT_EQ(FRJSON_ERROR_CANNOT_ADD_DATA, frjson_addNullElement(&bare, nullptr));
}

// ============================================================================================

TEST(FRJSONDecoder, Elements) {
  struct Case {
    const char* json;
    int status;
    const char* events;
  } cases[] = {
      {"[1 2,]", 0, "[;i1;i2;end;"},
      {"[1,,2]", 1, "[;i1;"},
      {"[,1]", 1, "[;"},
      {"123", 4, ""},
      {"123 ", 0, "i123;"},
      {"[-5]", 0, "[;i-5;end;"},
      {"[-a]", 1, "[;"},
      {"[-", 4, "[;"},
      {"[+1]", 1, "[;"},
      {"[.5]", 1, "[;"},
      {"[12345678901234567890 ]", 0, "[;f1.2345678901234567e+19;end;"},
      {"[9223372036854775807,-9223372036854775808,9223372036854775808]", 0,
       "[;i9223372036854775807;i-9223372036854775808;f9.2233720368547758e+18;end;"},
      {"[1.5,-2e3,1E-2,1.2.3]", 0, "[;f1.5;f-2000;f0.01;f1.2;end;"},
      {"[1.5", 4, "[;"},
      {"[true,false,null]", 0, "[;true;false;null;end;"},
      {"[true1]", 0, "[;true;i1;end;"},
      {"[tru", 4, "[;"},
      {"[trux]", 1, "[;"},
      {"[nul]", 1, "[;"},
      {"{\"a\":1,\"b\":{\"c\":[]},}", 0, "{;a=i1;b={;c=[;end;end;end;"},
      {"{\"a\" 1}", 1, "{;"},
      {"{\"a\"", 4, "{;"},
      {"{1:2}", 1, "{;"},
      {"{\"a\":1]", 1, "{;a=i1;"},
      {"[1}", 1, "[;i1;"},
      {"]", 1, ""},
      {",", 1, ""},
      {"", 4, ""},
      {" \t\r\n\v\f", 4, ""},
      {"\xA0[]", 1, ""},
      {"[] trailing garbage", 0, "[;end;"},
      {"[\"a", 4, "[;"},
      {"[\"a\\\"]", 4, "[;"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.json);
    EXPECT_EQ(c.status, d.status) << c.json;
    EXPECT_EQ(c.events, d.log) << c.json;
    // The end-of-data callback runs only when decoding succeeds, and then exactly once.
    EXPECT_EQ(c.status == 0 ? 1 : 0, d.endData) << c.json;
  }
}

TEST(FRJSONDecoder, StringEscapes) {
  struct Case {
    const char* json;
    int status;
    std::string value;
  } cases[] = {
      {R"(["a\"b\\c\/d\b\f\n\r\t"])", 0, "a\"b\\c/d\b\f\n\r\t"},
      {R"(["\u0041\u00e9\u20AC"])", 0, "A\xC3\xA9\xE2\x82\xAC"},
      {R"(["\ud83d\ude00"])", 0, "\xF0\x9F\x98\x80"},
      {R"(["\ude00"])", 1, ""},
      {R"(["\ud83d"])", 4, ""},
      {R"(["\ud83dxxxxxx"])", 1, ""},
      {R"(["\ud83d\u0041"])", 1, ""},
      {R"(["\u12"])", 4, ""},
      {R"(["\u12g4"])", 1, ""},
      {"[\"\\u12\xC3\xA9\"]", 1, ""},
      {R"(["\x"])", 1, ""},
      {"[\"raw\x01\x1F\"]", 0, "raw\x01\x1F"},  // unescaped control bytes are accepted
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.json);
    EXPECT_EQ(c.status, d.status) << c.json;
    if (c.status == 0) {
      // The value is checked only for cases that succeed. For failed cases only the status
      // matters.
      EXPECT_EQ("[;s:" + c.value + ";end;", d.log) << c.json;
    }
  }
}

TEST(FRJSONDecoder, BufferLimits) {
  // 40 bytes: 10 for names, 30 for strings and number texts (each with its NUL).
  std::string s29(29, 'x'), s30(30, 'x');
  // 29 bytes plus the NUL fill the 30 bytes for strings exactly. One byte more fails.
  EXPECT_EQ(0, decode("[\"" + s29 + "\"]", 40).status);
  Decoded tooLong = decode("[\"" + s30 + "\"]", 40);
  EXPECT_EQ(FRJSON_ERROR_DATA_TOO_LONG, tooLong.status);
  // On a too-long string, the offset reports where the string began, not where the room ran out.
  EXPECT_EQ(1, tooLong.offset);  // stays on the opening quote
  EXPECT_EQ(0, decode("{\"123456789\":1}", 40).status);
  EXPECT_EQ(FRJSON_ERROR_DATA_TOO_LONG, decode("{\"1234567890\":1}", 40).status);
  // The number text "1." plus forty digits is longer than the 30 string bytes, so numbers are
  // limited by the same part of the buffer.
  EXPECT_EQ(FRJSON_ERROR_DATA_TOO_LONG, decode("[1." + std::string(40, '1') + "]", 40).status);
  // No buffer at all is refused, not written to.
  EXPECT_EQ(FRJSON_ERROR_DATA_TOO_LONG,
            frjson_decode("\"\" ", 3, nullptr, 0, &kRecorder, nullptr, nullptr));
}

TEST(FRJSONDecoder, NestingIsLimitedWithoutRecursion) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // nested(n) is n "[" then n "]", which is exactly n levels deep.
  EXPECT_EQ(0, decode(nested(FRJSON_MAX_DECODE_DEPTH)).status);
  Decoded deep = decode(nested(FRJSON_MAX_DECODE_DEPTH + 1));
  EXPECT_EQ(FRJSON_ERROR_NESTING_TOO_DEEP, deep.status);
  // With n+1 brackets, the refused one is the last "[" at index n, which equals the depth limit.
  EXPECT_EQ(FRJSON_MAX_DECODE_DEPTH, deep.offset);
  // A megabyte of "[" must fail at the limit quickly. No depth is spent on the call stack.
  std::string hostile(1 << 20, '[');
  EXPECT_EQ(FRJSON_ERROR_NESTING_TOO_DEEP, decode(hostile).status);
  std::string objects;
  // Objects with a member name count toward the same depth limit as arrays.
  for (int i = 0; i < 100000; i++) objects += "{\"a\":";
  EXPECT_EQ(FRJSON_ERROR_NESTING_TOO_DEEP, decode(objects).status);
}

TEST(FRJSONDecoder, CallbackStatusStopsDecodingUnchanged) {
  std::vector<char> buffer(100);
  Events events;
  events.failOn = 2;
  int offset = -1;
  const char* json = "[1, 2, 3]";
  EXPECT_EQ(
      42, frjson_decode(json, int(strlen(json)), buffer.data(), 100, &kRecorder, &events, &offset));
  EXPECT_EQ("[;i1;", events.log);
  // Offset 2 is the comma that ended the number 1, whose event was the one that failed.
  EXPECT_EQ(2, offset);
  EXPECT_EQ(0, events.endData);
  // The second comma of "[1,,2]" is at index 3.
  EXPECT_EQ(3, decode("[1,,2]").offset);

  // A callbacks record with empty entries, or none at all, only checks the text.
  FRJSONDecodeCallbacks none = {};
  // With all entries empty, every event is skipped and the text is only checked. The trailing
  // space lets the closing brace be seen as complete.
  EXPECT_EQ(0, frjson_decode("{\"a\":[1,true,\"x\",null,2.5]} ", 28, buffer.data(), 100, &none,
                             nullptr, nullptr));
  // A null callbacks pointer is also allowed. The stray x still gives status 1.
  EXPECT_EQ(1, frjson_decode("{\"a\":x}", 7, buffer.data(), 100, nullptr, nullptr, nullptr));
}

// ============================================================================================

std::string reencodeAtLevel1(const std::string& json, bool closeLast, int* status) {
  Encoder e;
  frjson_beginObject(&e.ctx, nullptr);
  *status = frjson_addJSONElement(&e.ctx, "user", json.data(), int(json.size()), closeLast);
  frjson_addBooleanElement(&e.ctx, "added", true);
  frjson_endEncode(&e.ctx);
  return e.text();
}

TEST(FRJSONReencode, EmbedsTextAndKeepsItsTopContainerOpenOnRequest) {
  const std::string json = R"({"a":1,"b":[1.5,"x",null,{"c":false}]})";
  int rc;
  // Without closeLast the embedded top object stays open, so "added" becomes its member. endEncode
  // closes it afterwards.
  EXPECT_EQ(R"({"user":{"a":1,"b":[1.5,"x",null,{"c":false}],"added":true}})",
            reencodeAtLevel1(json, false, &rc));
  EXPECT_EQ(0, rc);
  EXPECT_EQ(R"({"user":{"a":1,"b":[1.5,"x",null,{"c":false}]},"added":true})",
            reencodeAtLevel1(json, true, &rc));
  EXPECT_EQ(0, rc);
  // A scalar embeds as a plain value. The trailing space marks the number as complete.
  EXPECT_EQ(R"({"user":42,"added":true})", reencodeAtLevel1("42 ", false, &rc));
}

TEST(FRJSONReencode, TruncatedTextIsClosedWhenAsked) {
  int rc;
  // The last number has no byte after it, so it is incomplete too.
  std::string out = reencodeAtLevel1(R"({"a":{"b":[1,2)", true, &rc);
  EXPECT_EQ(FRJSON_ERROR_INCOMPLETE, rc);
  // The incomplete 2 is dropped, and the three open containers are closed in order. The result is
  // a smaller document that still decodes.
  EXPECT_EQ(R"({"user":{"a":{"b":[1]}},"added":true})", out);
  EXPECT_EQ(0, decode(out).status);
}

TEST(FRJSONReencode, KeepsOnlyTheEmbeddedContainerOpenAtAnyLevel) {
  // At the top level and two levels down, as at level 1: inner containers close normally.
  const std::string json = R"({"x":[[1]],"y":{}})";
  Encoder top;
  ASSERT_EQ(0, frjson_addJSONElement(&top.ctx, nullptr, json.data(), int(json.size()), false));
  // Embedded at the top level with the last container kept open, the level is 1. "z" therefore
  // goes inside the embedded object.
  EXPECT_EQ(1, top.ctx.containerLevel);
  frjson_addIntegerElement(&top.ctx, "z", 3);
  frjson_endEncode(&top.ctx);
  EXPECT_EQ(R"({"x":[[1]],"y":{},"z":3})", top.text());

  Encoder deep;
  frjson_beginObject(&deep.ctx, nullptr);
  frjson_beginObject(&deep.ctx, "p");
  ASSERT_EQ(0, frjson_addJSONElement(&deep.ctx, "q", json.data(), int(json.size()), false));
  // Levels are counted as outer object, "p", and the embedded object under "q". Only that last
  // object stays open.
  EXPECT_EQ(3, deep.ctx.containerLevel);
  frjson_endEncode(&deep.ctx);
  EXPECT_EQ(R"({"p":{"q":{"x":[[1]],"y":{}}}})", deep.text());
}

// A member name and a string far longer than any buffer of the re-encoder, with escapes
// everywhere (a surrogate pair among them), so that pieces end inside escapes on some refill.
std::string longMembersDocument() {
  std::string name = "sym_";
  while (name.size() < 5000) name += "std::vector<int, \\\"alloc\\\">::\\u00e9_";
  std::string value;
  while (value.size() < 3000) value += "console\\tline \\ud83d\\ude00 \\\\ / ";
  return "{\"" + name + "\":\"" + value + "\",\"next\":[\"" + value + "\",1.5]}";
}

TEST(FRJSONReencode, LongNamesAndStringsPassThroughWhole) {
  const std::string json = longMembersDocument();
  int rc;
  std::string out = reencodeAtLevel1(json, true, &rc);
  EXPECT_EQ(0, rc);
  // Re-encoded, the text is the original but for the escapes the encoder does not use ("/" and
  // "\u00e9" and the pair stand as themselves).
  Decoded original = decode(json, 40000);
  Decoded embedded = decode(out, 40000);
  ASSERT_EQ(0, original.status);
  ASSERT_EQ(0, embedded.status);
  // The original's events must appear inside the embedded document's events, so names and strings
  // decode equal. The embedded text itself may spell escapes differently.
  EXPECT_NE(std::string::npos, embedded.log.find(original.log.substr(0, original.log.size() - 1)));
  EXPECT_NE(std::string::npos, out.find("\"added\":true"));
}

TEST(FRJSONReencode, TextCutAnywhereGivesAWellFormedDocument) {
  // Cut inside a long name, after it, inside a long string and inside its escapes.
  const std::string json = longMembersDocument();
  // A cut every 97 bytes lands at many places across the long name, the strings and their escapes.
  // Each prefix must report incomplete and still give a document that decodes.
  for (size_t cut = 1; cut < json.size(); cut += 97) {
    int rc;
    std::string out = reencodeAtLevel1(json.substr(0, cut), true, &rc);
    EXPECT_EQ(FRJSON_ERROR_INCOMPLETE, rc) << cut;
    EXPECT_EQ(0, decode(out, 40000).status) << "cut at " << cut << ": " << out.substr(0, 200);
  }
}

class FRJSONFromFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp creates the file and fills in the template. The descriptor is closed at once, and
    // tests rewrite the file by its path.
    char tmpl[] = "/tmp/frjson_test_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // Opening the stream truncates the file, so each write replaces the earlier content.
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string path_;
};

TEST_F(FRJSONFromFile, LargeFileReadsLikeTheSameTextInMemory) {
  // Several read buffers' worth, with names and strings near the stack buffers' limits: tokens
  // cross buffer refills everywhere.
  std::string json = "{\n";
  for (int i = 0; i < 60; i++) {
    json += "  \"" + std::string(90, char('a' + i % 26)) + std::to_string(i) + "\" : [\"" +
            std::string(450 + i % 40, 'v') + "\", " + std::to_string(i * 1000003) +
            ", 2.5, true, null, {\"k\":\"\\u00e9\"}],\n";
  }
  json += "  \"end\": 1\n}";
  write(json);

  Encoder fromMemory;
  frjson_beginObject(&fromMemory.ctx, nullptr);
  ASSERT_EQ(0, frjson_addJSONElement(&fromMemory.ctx, "r", json.data(), int(json.size()), true));
  Encoder fromFile;
  frjson_beginObject(&fromFile.ctx, nullptr);
  // The file route and the in-memory route must produce byte-identical output for the same text.
  ASSERT_EQ(0, frjson_addJSONFromFile(&fromFile.ctx, "r", path_.c_str(), true));
  EXPECT_EQ(fromMemory.text(), fromFile.text());
  // Equality alone would also pass if both routes stopped early. This checks that the output
  // really holds the large document.
  EXPECT_GT(fromFile.text().size(), 30000u);
}

TEST_F(FRJSONFromFile, LongMembersAndCutsReadLikeTheTextInMemory) {
  const std::string json = longMembersDocument();
  for (size_t cut : {json.size(), size_t(3001), size_t(5003), size_t(9000)}) {
    write(json.substr(0, cut));
    Encoder fromMemory, fromFile;
    frjson_beginObject(&fromMemory.ctx, nullptr);
    frjson_beginObject(&fromFile.ctx, nullptr);
    // The in-memory status is the expected one for the file. A truncated file must report the same
    // incomplete status as a truncated text.
    int memoryRc = frjson_addJSONElement(&fromMemory.ctx, "r", json.data(), int(cut), true);
    EXPECT_EQ(memoryRc, frjson_addJSONFromFile(&fromFile.ctx, "r", path_.c_str(), true));
    EXPECT_EQ(fromMemory.text(), fromFile.text()) << cut;
    frjson_endEncode(&fromFile.ctx);
    EXPECT_EQ(0, decode(fromFile.text(), 40000).status) << cut;
  }
}

TEST_F(FRJSONFromFile, TruncatedFileGivesBalancedOutputOrStaysOpen) {
  write(R"({"a":1,"b":{"c":[1,2,)");
  Encoder closed;
  frjson_beginObject(&closed.ctx, nullptr);
  EXPECT_EQ(FRJSON_ERROR_INCOMPLETE,
            frjson_addJSONFromFile(&closed.ctx, "prev", path_.c_str(), true));
  // With closeLast true, every container from the truncated file is closed, so only the outer
  // object is open again.
  EXPECT_EQ(1, closed.ctx.containerLevel);
  frjson_endEncode(&closed.ctx);
  EXPECT_EQ(R"({"prev":{"a":1,"b":{"c":[1,2]}}})", closed.text());

  write(R"({"a":1,"b":{"c":[]}})");
  Encoder open;
  frjson_beginObject(&open.ctx, nullptr);
  EXPECT_EQ(0, frjson_addJSONFromFile(&open.ctx, "prev", path_.c_str(), false));
  // With closeLast false, the embedded top object stays open (level 2). Its inner "b" and "c" are
  // still closed.
  EXPECT_EQ(2, open.ctx.containerLevel);
  EXPECT_EQ(R"({"prev":{"a":1,"b":{"c":[]})", open.text());
}

TEST_F(FRJSONFromFile, MissingFileIsLoggedAndIncomplete) {
  Encoder e;
  frjson_beginObject(&e.ctx, nullptr);
  testing::internal::CaptureStdout();
  // An unreadable file writes a message to standard output, including the system error text, and
  // returns incomplete without writing anything.
  int rc = frjson_addJSONFromFile(&e.ctx, "x", "/nonexistent/frjson.json", true);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(FRJSON_ERROR_INCOMPLETE, rc);
  EXPECT_NE(std::string::npos,
            log.find("Error reading file /nonexistent/frjson.json: No such file or directory"))
      << log;
  EXPECT_EQ(1, e.ctx.containerLevel);
  // Nothing, not even the member name, is written for the missing file.
  EXPECT_EQ("{", e.text());
}

// ============================================================================================

TEST(FRJSONStatus, Texts) {
  // Each status from 1 to 6 has its own text. Any other value, including negatives, gives
  // "(unknown error)".
  EXPECT_STREQ("Invalid character", frjson_stringForError(1));
  EXPECT_STREQ("Data too long", frjson_stringForError(2));
  EXPECT_STREQ("Cannot add data", frjson_stringForError(3));
  EXPECT_STREQ("Incomplete data", frjson_stringForError(4));
  EXPECT_STREQ("Invalid data", frjson_stringForError(5));
  EXPECT_STREQ("Nesting too deep", frjson_stringForError(6));
  EXPECT_STREQ("(unknown error)", frjson_stringForError(7));
  EXPECT_STREQ("(unknown error)", frjson_stringForError(-1));
}

// A desktop program runs with the user's locale, whose decimal point may be a comma. Numbers
// must still be written and read with ".".
TEST(FRJSONLocale, DecimalPointIsAlwaysAPeriod) {
  char dir[] = "/tmp/frjson_locale_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // Builds a German locale into a temporary directory. LOCPATH points the C library at it, so the
  // test does not need the locale installed on the system.
  std::string cmd =
      std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE here";
  }
  setenv("LOCPATH", dir, 1);
  const char* set = setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (set == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "de_DE locale not loadable";
  }
  char probe[16];
  // Confirms the locale is really active: in it, printf writes a decimal comma.
  snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ("0,5", probe);

  Encoder e;
  frjson_beginArray(&e.ctx, nullptr);
  frjson_addFloatingPointElement(&e.ctx, nullptr, 1.5);
  frjson_addFloatingPointElement(&e.ctx, nullptr, -0.25);
  frjson_endEncode(&e.ctx);
  std::vector<double> reals;
  FRJSONDecodeCallbacks collect = {};
  collect.onFloatingPointElement = [](const char*, double v, void* u) {
    static_cast<std::vector<double>*>(u)->push_back(v);
    return 0;
  };
  std::string both = e.text() + "[3.75e1] ";
  char buffer[100];
  // The extra byte is the "[" of the second document. The decoder stops after the first top-level
  // container, as with trailing garbage in FRJSONDecoder.Elements.
  int rc1 =
      frjson_decode(both.data(), int(e.text().size()) + 1, buffer, 100, &collect, &reals, nullptr);
  // The nine bytes are "[3.75e1] ", so an exponent form is also read with the period under this
  // locale.
  int rc2 = frjson_decode(both.data() + e.text().size(), 9, buffer, 100, &collect, &reals, nullptr);

  // The locale and environment are restored before the checks, so they do not leak into later
  // tests in this process whatever the checks find.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
  EXPECT_EQ("[1.5,-0.25]", e.text());
  EXPECT_EQ(0, rc1);
  EXPECT_EQ(0, rc2);
  // 3.75e1 is 37.5. All three values must come back exactly, which shows both writing and reading
  // used the period.
  EXPECT_EQ((std::vector<double>{1.5, -0.25, 37.5}), reals);
}

}  // namespace
