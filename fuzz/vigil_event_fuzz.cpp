// Stored reports are files on the user's disk that a crash may have cut short or anything may have
// changed. From arbitrary text the Vigil client builds its event and request: it never crashes or
// leaks, the event is a JSON object the codec writes (unless the report nests deeper than a report
// can), and its request goes to the DSN's https store endpoint. The input's first line is tried as a DSN too: one that is accepted is
// an https URL with a host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/VigilEvent.h"
#include "Vigil/VigilRequest.h"

namespace {

const char* const kDsn =
    "https://0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210@127.0.0.1:9/13";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.substr(0, 4000).c_str());
  abort();
}

void checkDsn(const std::string& text) {
  std::string dsn;
  try {
    dsn = VigilRequest::cleanupDSN(text);
  } catch (const VigilInvalidArgumentException&) {
    return;
  }
  auto url = fnd::URL::URLWithString(dsn);
  if (!url || url->scheme() != "https" || url->host().empty())
    fail("an accepted DSN is not an https URL with a host", dsn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  checkDsn(text.substr(0, text.find('\n')));

  fnd::Value report = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  if (!report.isDictionary()) return 0;
  fnd::Value event = VigilEvent::convertReport(report);
  if (event.isNone()) return 0;
  if (!event.isDictionary()) fail("the event is not an object", text);
  fnd::OptionalError error;
  fnd::Value json = FRJSONCodec::encode(event, FRJSONEncodeOptionSorted, &error);
  std::shared_ptr<VigilRequest> request = VigilRequest::requestWithDSN(kDsn, event);
  if (json.isNone()) {
    // A report nested deeper than any report the writer makes (the decoder reads deeper than the
    // encoder writes) has no event to send; nothing else may fail.
    if (!error || error->localizedDescription() != "Nesting too deep")
      fail("the event does not encode", error ? error->description() : text);
    if (request) fail("a request for an event that does not encode", text);
    return 0;
  }
  if (!request) fail("no request for an event that encodes", text);
  if (request->url().absoluteString() != "https://127.0.0.1:9/api/13/store/")
    fail("the request goes elsewhere", request->url().absoluteString());
  return 0;
}
