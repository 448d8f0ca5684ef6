// The report fixer on arbitrary text: it never crashes or leaks, and whatever it returns is one
// JSON document that the object decoder reads and that, after one more round (which may still
// normalise numbers: "-0" reads back as the integer 0), fixes up to itself: dates and demangled
// names are fixed points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.substr(0, 4000).c_str());
  abort();
}

std::string fixup(const std::string& text) {
  char* fixed = frcrf_fixupCrashReport(text.c_str());
  if (fixed == nullptr) return std::string();
  std::string result(fixed);
  free(fixed);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // The fixer reads a NUL-terminated text.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strnlen(text.c_str(), text.size()));
  std::string fixed = fixup(text);
  if (fixed.empty()) return 0;
  // Reports are objects. A bare top-level number does not read back (the decoder cannot tell
  // where a number at the very end of the text ends), nor does the object decoder return scalars.
  if (fixed[0] != '{' && fixed[0] != '[') return 0;
  fnd::OptionalError error;
  fnd::Value v = FRJSONCodec::decode(fixed.data(), fixed.size(), 0, &error);
  if (v.isNone()) fail("fixed report does not decode:", fixed);
  std::string second = fixup(fixed);
  if (second.empty()) fail("a fixed report does not fix up again:", fixed);
  std::string third = fixup(second);
  if (third != second) fail("fixing up is not stable:", second + "\n---\n" + third);
  return 0;
}
