// The callback decoder on arbitrary bytes, with buffers of every size, and re-encoding through the
// streaming encoder: nothing may read or write outside its buffers, the events must nest
// properly, and a text that re-encodes without error must read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodec.h"

namespace {

struct Check {
  int depth = 0;
  std::vector<bool> isObject;  // per open container
  size_t nameLimit = 0;
  size_t stringLimit = 0;
  int endData = 0;
};

void fail(const char* what) {
  fprintf(stderr, "json_decode_fuzz: %s\n", what);
  abort();
}

int element(const char* name, void* u) {
  auto* c = static_cast<Check*>(u);
  bool inObject = !c->isObject.empty() && c->isObject.back();
  if (inObject != (name != nullptr)) fail("name given outside an object or missing inside one");
  if (name != nullptr && strlen(name) >= c->nameLimit) fail("name longer than its buffer");
  return 0;
}

int begin(const char* name, void* u, bool isObject) {
  element(name, u);
  auto* c = static_cast<Check*>(u);
  c->isObject.push_back(isObject);
  if (c->isObject.size() > FRJSON_MAX_DECODE_DEPTH) fail("nesting beyond the limit");
  return 0;
}

const FRJSONDecodeCallbacks kCheck = {
    [](const char* n, bool, void* u) { return element(n, u); },
    [](const char* n, double, void* u) { return element(n, u); },
    [](const char* n, int64_t, void* u) { return element(n, u); },
    [](const char* n, void* u) { return element(n, u); },
    [](const char* n, const char* v, void* u) {
      if (strlen(v) >= static_cast<Check*>(u)->stringLimit) fail("string longer than its buffer");
      return element(n, u);
    },
    [](const char* n, void* u) { return begin(n, u, true); },
    [](const char* n, void* u) { return begin(n, u, false); },
    [](void* u) {
      auto* c = static_cast<Check*>(u);
      if (c->isObject.empty()) fail("end without begin");
      c->isObject.pop_back();
      return 0;
    },
    [](void* u) {
      auto* c = static_cast<Check*>(u);
      if (!c->isObject.empty()) fail("end of data inside a container");
      c->endData++;
      return 0;
    },
};

int appendText(const char* data, int length, void* u) {
  if (length <= 0 || length > 512) fail("output chunk size");
  static_cast<std::string*>(u)->append(data, length);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  // The first byte picks the scratch buffer size, so the length limits get exercised too.
  size_t bufferLength = 4 + (data[0] % 64) * 16;
  const char* json = reinterpret_cast<const char*>(data + 1);
  int length = static_cast<int>(size - 1);

  // Exact-size heap copies: AddressSanitizer catches any read or write past them.
  std::vector<char> input(json, json + length);
  char* buffer = static_cast<char*>(malloc(bufferLength));
  Check check;
  check.nameLimit = bufferLength / 4;
  check.stringLimit = bufferLength - bufferLength / 4;
  int offset = -1;
  int rc = frjson_decode(input.data(), length, buffer, int(bufferLength), &kCheck, &check, &offset);
  free(buffer);
  if (rc == 0 && check.endData != 1) fail("success without exactly one end of data");
  if (rc != 0 && (offset < 0 || offset > length)) fail("error offset outside the data");

  // Re-encode into an object, closing what the text leaves open.
  std::string out;
  FRJSONEncodeContext ctx;
  frjson_beginEncode(&ctx, (data[0] & 0x80) != 0, appendText, &out);
  frjson_beginObject(&ctx, nullptr);
  int reencoded = frjson_addJSONElement(&ctx, "embedded", input.data(), length, true);
  if (ctx.containerLevel != 1) fail("re-encoding left containers open");
  frjson_endEncode(&ctx);
  if (reencoded == 0) {
    out += ' ';
    std::vector<char> again(20000);
    Check check2;
    check2.nameLimit = again.size() / 4;
    check2.stringLimit = again.size() - again.size() / 4;
    if (frjson_decode(out.data(), int(out.size()), again.data(), int(again.size()), &kCheck,
                      &check2, nullptr) != 0) {
      fail("re-encoded text does not read back");
    }
  }
  return 0;
}
