// The object decoder on arbitrary bytes, then the encoder on whatever it built: encoding may
// refuse only control characters and too deep a nesting, and what it writes must decode to
// values that encode to the very same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "json_object_fuzz: %s %s\n", what, detail.c_str());
  abort();
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  int decodeOptions = data[0] & 7;
  int encodeOptions = (data[0] >> 3) & 3;
  fnd::OptionalError error;
  fnd::Value v = FRJSONCodec::decode(data + 1, size - 1, decodeOptions, &error);
  if (v.isNone()) {
    if (!error) fail("failure without an error");
    return 0;
  }
  if (!v.isContainer() || !v.isMutable()) fail("result is not a mutable container");
  if (error && !(decodeOptions & FRJSONDecodeOptionKeepPartialObject)) fail("error with result");

  fnd::Value encoded = FRJSONCodec::encode(v, encodeOptions, &error);
  if (encoded.isNone()) {
    std::string why = error ? error->localizedDescription() : "";
    if (!startsWith(why, "Invalid character") && why != "Nesting too deep") {
      fail("unexpected encode failure:", why);
    }
    return 0;
  }
  // The first round may normalise numbers (six digits; -0.0 prints "-0", which reads back as
  // the integer 0; 5.0 prints "5"); from then on the text must be stable.
  fnd::Value again = FRJSONCodec::decode(encoded, 0, &error);
  if (again.isNone()) {
    fail("encoded text does not decode:", error->localizedDescription());
  }
  fnd::Value second = FRJSONCodec::encode(again, encodeOptions, &error);
  if (second.isNone()) fail("decoded text does not encode again");
  fnd::Value third =
      FRJSONCodec::encode(FRJSONCodec::decode(second, 0, &error), encodeOptions, &error);
  if (third.isNone() || third.bytes() != second.bytes()) {
    fail("text not stable after one round:",
         std::string(second.bytes().begin(), second.bytes().end()));
  }
  return 0;
}
