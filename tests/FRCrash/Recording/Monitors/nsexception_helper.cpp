// One launch of a program that records crashes through the facade, under a private cache folder,
// with an uncaught-exception handler of its own installed before the crash library's:
//
//   nsexception_helper <cache dir> crash <kind>   install, then let an NSException go uncaught:
//       handler     with the C++-exception monitor off: the runtime's terminate handler hands it
//                   to the uncaught-exception handler
//       terminate   with the C++-exception monitor on, whose terminate handler passes it on
//       rethrow     caught with catch (...) and thrown again with "throw;"
//   nsexception_helper <cache dir> read <out file>  install and write the stored reports as JSON
//
// The program's own handler prints "previous: <name>" and the exception's return addresses, one
// "address: 0x..." line each.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

using fnd::Value;

namespace {

void programsOwnHandler(id exception) {
  printf("previous: %s\n", objrt_string_UTF8(objrt_exception_name(exception)).c_str());
  id addresses = objrt_exception_callStackReturnAddresses(exception);
  for (size_t i = 0; i < objrt_array_count(addresses); i++) {
    printf("address: 0x%llx\n",
           (unsigned long long)objrt_number_int64Value(objrt_array_objectAtIndex(addresses, i)));
  }
  fflush(stdout);
}

}  // namespace

extern "C" {
__attribute__((noinline)) void nsx_raise() {
  objrt_raise("QuavePlaylistException", "the playlist at 0x10 has no entries");
}
__attribute__((noinline)) void nsx_rethrow() {
  try {
    nsx_raise();
  } catch (...) {
    throw;
  }
}
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string mode = argv[2];
  std::string kind = argv[3];
  NSSetUncaughtExceptionHandler(&programsOwnHandler);

  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;
  FRCrashMonitorType monitoring = crash->monitoring();
  if (kind == "handler") monitoring &= ~FRCrashMonitorTypeCPPException;
  crash->setMonitoring(monitoring);
  if (!crash->install()) return 4;
  printf("monitoring: 0x%x\n", (unsigned)frcm_getActiveMonitors());
  fflush(stdout);

  if (mode == "crash") {
    if (kind == "rethrow") {
      nsx_rethrow();
    } else {
      nsx_raise();
    }
    return 5;
  }
  if (mode == "read") {
    Value json = FRJSONCodec::encode(Value::dictionary({{"reports", crash->allReports()}}),
                                     FRJSONEncodeOptionNone);
    std::ofstream(kind, std::ios::binary)
        .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
    return 0;
  }
  return 2;
}
