// One launch of a program that embeds the crash library, under a private cache directory, with a
// user section shaped as the Vigil client writes it (tags, extra, fingerprint, breadcrumbs):
//
//   vigil_report_helper <cache dir> crash <kind>   install, then crash as named
//   vigil_report_helper <cache dir> read <out>     install and write the stored reports, read
//                                                  back and fixed up, as a JSON array to <out>
//
// Kinds: mach (a bad memory access), signal (abort), cpp-exception (an uncaught
// std::runtime_error), user (a fatal user-reported exception), user-nonfatal (a user-reported
// exception the program survives: it reports and exits normally), recrash (a bad memory access
// whose report writing faults again), long-text (a bad memory access with a 150000-byte text in the
// user section).
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("VigilHelper", "com.example.VigilHelper", "vigil_report_helper", "42",
                        "4.2");

using fnd::Value;

namespace {

void writeBreadcrumbs(const FRCrashReportWriter* writer) {
  writer->beginArray(writer, "breadcrumbs");
  for (int i = 1; i <= 2; ++i) {
    writer->beginObject(writer, nullptr);
    writer->addStringElement(writer, "category", "test");
    writer->addStringElement(writer, "message", i == 1 ? "first step" : "second step");
    writer->addIntegerElement(writer, "timestamp", 1700000000 + i);
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

void faultWhileWriting(const FRCrashReportWriter* writer) {
  writeBreadcrumbs(writer);
  *(volatile int*)nullptr = 1;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void vigil_helper_segv(void) {
  *(volatile int*)nullptr = 42;
}

__attribute__((noinline)) void vigil_helper_abort(void) {
  abort();
}

__attribute__((noinline)) void vigil_helper_throw(void) {
  throw std::runtime_error("vigil helper exception");
}

__attribute__((noinline)) void vigil_helper_user(bool fatal) {
  Value stackTrace = Value::array({Value("user frame one"), Value("user frame two")});
  FRCrash::sharedInstance()->reportUserException(
      "VigilUserError", fatal ? "fatal user error" : "non-fatal user error", "C++",
      "vigil_report_helper.cpp:61", stackTrace, false, fatal);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: vigil_report_helper <cache dir> crash|read <kind|out>\n");
    return 2;
  }
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string mode = argv[2], arg = argv[3];

  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  Value extra = Value::dictionary({{"scenario", Value(arg)}});
  if (arg == "long-text") extra.set("long", Value(std::string(150000, 'x')));
  crash->setUserInfo(Value::dictionary({
      {"tags", Value::dictionary({{"kind", Value(arg)}})},
      {"extra", extra},
      {"fingerprint", Value::array({Value("{{ default }}"), Value(arg)})},
  }));
  crash->setOnCrash(arg == "recrash" ? faultWhileWriting : writeBreadcrumbs);
  if (!crash->install()) return 4;

  if (mode == "crash") {
    if (arg == "mach" || arg == "recrash" || arg == "long-text") vigil_helper_segv();
    if (arg == "signal") vigil_helper_abort();
    if (arg == "cpp-exception") vigil_helper_throw();
    if (arg == "user") vigil_helper_user(true);
    if (arg == "user-nonfatal") {
      vigil_helper_user(false);
      return 0;
    }
    return 3;
  }
  if (mode == "read") {
    Value json = FRJSONCodec::encode(crash->allReports(), FRJSONEncodeOptionNone);
    std::ofstream(arg, std::ios::binary)
        .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
    return 0;
  }
  return 2;
}
