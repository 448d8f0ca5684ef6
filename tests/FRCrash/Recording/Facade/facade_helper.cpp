// One launch of a program that embeds the crash library through its facade, under a private cache
// directory:
//
//   facade_helper <cache dir> <max reports> crash <kind> [tag]   install, then crash as named
//   facade_helper <cache dir> <max reports> launch               install and end normally
//   facade_helper <cache dir> <max reports> user <count>         install, report <count> non-fatal
//                                                                user exceptions, end normally
//   facade_helper <cache dir> <max reports> read <out file>      install and write the stored
//                                                                reports, statistics and system
//                                                                information as JSON to out file
//   facade_helper <cache dir> <max reports> misuse <out file>    call the facade in the wrong
//                                                                order (send and report before
//                                                                install, install twice, a second
//                                                                facade, ...) and write what each
//                                                                call answered as JSON to out file
//
// Crash kinds: segv, abort, cpp-exception, user-fatal, user-nonfatal, stack-overflow,
// crash-in-handler (the crash-notify callback faults while the first report is written), static
// (a fault in a static function placed right after an exported one), divide-by-zero,
// bad-function-pointer (a call to an address where no code is), wild-pointer (a read through
// a pointer overwritten with text), freed-object (a virtual call on a
// deleted C++ object), and the aborts glibc announces (abort_kinds.cpp): assert, double-free,
// fortify; and those of the object runtime: nsexception (an uncaught NSException), zombie (with
// the zombie monitor on, a message to a freed object whose memory is gone), deadlock (with the
// deadlock monitor on and a short interval, the main thread waits for a lock another thread keeps).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "platform/foundation/Bundle.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

FND_DECLARE_MAIN_BUNDLE("FacadeHelper", "com.example.FacadeHelper", "facade_helper", "7", "1.7");

using fnd::Value;

namespace {

void notifyMembers(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "notify_member", "written at crash time");
  writer->addIntegerElement(writer, "notify_number", 42);
}

void writeJSON(const Value& value, const std::string& path) {
  Value json = FRJSONCodec::encode(value, FRJSONEncodeOptionNone);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
}

// What a send answered.
FRCrashFilterCompletion recordInto(Value* answer) {
  return [answer](Value reports, bool completed, fnd::OptionalError error) {
    *answer =
        Value::dictionary({{"count", Value(int(reports.count()))},
                           {"completed", Value(completed)},
                           {"error", error ? Value(error->localizedDescription()) : Value()}});
  };
}

int activeMonitors() {
  return int(frcm_getActiveMonitors());
}

// Each call in the wrong order, and what it answered; the log says why.
int misuse(const std::shared_ptr<FRCrash>& crash, const std::string& outFile) {
  Value out = Value::dictionary();
  Value answer;
  crash->sendAllReportsWithCompletion(recordInto(&answer));
  out.set("sendBeforeInstall", answer);
  out.set("userExceptionBeforeInstall",
          Value(crash->reportUserException("Early", "before install", "C++", Value(), Value(),
                                           false, false)));
  out.set("reportsBeforeInstall", Value(int(crash->allReports().count())));

  crash->setMonitoring(FRCrashMonitorTypeSignal | FRCrashMonitorTypeCPPException |
                       FRCrashMonitorTypeUserReported);
  out.set("install", Value(crash->install()));
  out.set("activeAfterInstall", Value(activeMonitors()));
  out.set("monitoringAfterInstall", Value(int(crash->monitoring())));
  out.set("secondInstall", Value(crash->install()));
  out.set("activeAfterSecondInstall", Value(activeMonitors()));
  out.set("monitoringAfterSecondInstall", Value(int(crash->monitoring())));

  std::shared_ptr<FRCrash> other = FRCrash::init();
  out.set("activeAfterSecondFacade", Value(activeMonitors()));
  out.set("secondFacadeInstall", Value(other->install()));
  other->setMonitoring(FRCrashMonitorTypeNone);
  out.set("activeAfterSecondFacadeSettings", Value(activeMonitors()));

  crash->setBundleName("Renamed");
  out.set("bundleNameAfterInstall", Value(crash->bundleName()));

  crash->sendAllReportsWithCompletion(recordInto(&answer));
  out.set("sendAfterInstall", answer);
  out.set("userExceptionAfterInstall",
          Value(crash->reportUserException("Late", "after install", "C++", Value(), Value(), false,
                                           false)));
  writeJSON(out, outFile);
  return 0;
}

}  // namespace

// Exported, never inlined and built unoptimised, so that each backtrace can name them.
extern "C" {

// abort_kinds.cpp
void facade_abort_assert(int value);
void facade_abort_double_free(void);
void facade_abort_fortify(const char* text);

__attribute__((noinline)) void facade_fault_in_handler(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "before_fault", "yes");
  *(volatile int*)nullptr = 7;
}

__attribute__((noinline)) void facade_crash_segv(void) {
  *(volatile int*)nullptr = 42;
}

__attribute__((noinline)) void facade_crash_abort(void) {
  abort();
}

__attribute__((noinline)) void facade_crash_throw(void) {
  throw std::runtime_error("facade test exception");
}

__attribute__((noinline)) void facade_crash_user(bool terminate) {
  Value stackTrace = Value::array({Value("frame one"), Value("frame two")});
  FRCrash::sharedInstance()->reportUserException(
      "FacadeUserError", terminate ? "fatal user error" : "non-fatal user error", "C++",
      "facade_helper.cpp:70", stackTrace, false, terminate);
}

__attribute__((noinline)) int facade_crash_recurse(int depth) {
  volatile char frame[256];
  frame[0] = (char)depth;
  return facade_crash_recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) int facade_crash_divide(int numerator, int denominator) {
  return numerator / denominator;
}

// A function pointer that holds an address with no code behind it, as one read from a struct
// that was never filled in.
__attribute__((noinline)) void facade_crash_call_pointer(void (*function)(void)) {
  function();
}

// A pointer overwritten with text: eight bytes of "AAAAAAAA" are no address the processor can use
// (it is not canonical), so the fault is a general-protection one that names no address.
__attribute__((noinline)) int facade_crash_wild_pointer(void) {
  uintptr_t overwritten;
  memset(&overwritten, 'A', sizeof overwritten);
  return *reinterpret_cast<volatile int*>(overwritten);
}

// A deleted C++ object used again: the allocator has reused its first word, where the table of
// virtual functions was.
struct FacadePlayer {
  virtual ~FacadePlayer() = default;
  virtual void play() { playing = true; }
  bool playing = false;
};

__attribute__((noinline)) void facade_crash_freed_object(void) {
  FacadePlayer* volatile player = new FacadePlayer;
  delete player;
  player->play();
}

__attribute__((noinline)) void facade_crash_raise(void) {
  objrt_raise("FacadeException", "facade test NSException");
}

// An instance this large is a mapping of its own, unmapped when it is freed: the message reads the
// class word of memory that is gone.
__attribute__((noinline)) void facade_crash_message_freed_object(void) {
  Class player = objrt_createClass("FacadeZombiePlayer", objc_getClass("NSObject"), nullptr, 0);
  id freed = class_createInstance(player, 4 << 20);
  objrt_release(freed);
  objrt_msgSend(freed, sel_registerName("play"));
}

pthread_mutex_t g_facadeLock = PTHREAD_MUTEX_INITIALIZER;

__attribute__((noinline)) void* facade_keep_lock(void* taken) {
  pthread_mutex_lock(&g_facadeLock);
  pthread_barrier_wait(static_cast<pthread_barrier_t*>(taken));
  for (;;) pause();
  return nullptr;
}

__attribute__((noinline)) void facade_crash_deadlock(void) {
  pthread_barrier_t taken;
  pthread_barrier_init(&taken, nullptr, 2);
  pthread_t keeper;
  pthread_create(&keeper, nullptr, facade_keep_lock, &taken);
  pthread_barrier_wait(&taken);
  pthread_mutex_lock(&g_facadeLock);  // never granted: the keeper does not let go
}

// An exported function, and after it a static one that only the full symbol table names: the
// dynamic symbol table's nearest entry below the static function is this one.
__attribute__((noinline)) int facade_exported_neighbour(int value) {
  return value * 3 + 1;
}

static __attribute__((noinline)) void facade_static_fault(int value) {
  *(volatile int*)nullptr = value;
}

__attribute__((noinline)) void facade_crash_entry(const char* kind) {
  if (strcmp(kind, "segv") == 0 || strcmp(kind, "crash-in-handler") == 0) {
    facade_crash_segv();
  } else if (strcmp(kind, "abort") == 0) {
    facade_crash_abort();
  } else if (strcmp(kind, "cpp-exception") == 0) {
    facade_crash_throw();
  } else if (strcmp(kind, "user-fatal") == 0) {
    facade_crash_user(true);
  } else if (strcmp(kind, "user-nonfatal") == 0) {
    facade_crash_user(false);
  } else if (strcmp(kind, "stack-overflow") == 0) {
    facade_crash_recurse(0);
  } else if (strcmp(kind, "static") == 0) {
    facade_static_fault(facade_exported_neighbour(4));
  } else if (strcmp(kind, "divide-by-zero") == 0) {
    facade_crash_divide(7, atoi("0"));
  } else if (strcmp(kind, "bad-function-pointer") == 0) {
    facade_crash_call_pointer(reinterpret_cast<void (*)(void)>(uintptr_t(0xdeadbeef0)));
  } else if (strcmp(kind, "wild-pointer") == 0) {
    facade_crash_wild_pointer();
  } else if (strcmp(kind, "freed-object") == 0) {
    facade_crash_freed_object();
  } else if (strcmp(kind, "nsexception") == 0) {
    facade_crash_raise();
  } else if (strcmp(kind, "zombie") == 0) {
    facade_crash_message_freed_object();
  } else if (strcmp(kind, "deadlock") == 0) {
    facade_crash_deadlock();
  } else if (strcmp(kind, "assert") == 0) {
    facade_abort_assert(6);
  } else if (strcmp(kind, "double-free") == 0) {
    facade_abort_double_free();
  } else if (strcmp(kind, "fortify") == 0) {
    facade_abort_fortify("longer than eight bytes");
  }
  __asm__ volatile("");
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: facade_helper <cache dir> <max reports> <mode> [args]\n");
    return 2;
  }
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string mode = argv[3];
  std::string kind = argc > 4 ? argv[4] : "";
  std::string tag = argc > 5 ? argv[5] : "";

  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;
  crash->setMaxReportCount(atoi(argv[2]));
  crash->setAddConsoleLogToReport(true);
  crash->setUserInfo(Value::dictionary({{"scenario", Value(kind)}, {"tag", Value(tag)}}));
  crash->setOnCrash(kind == "crash-in-handler" ? facade_fault_in_handler : notifyMembers);
  if (mode == "misuse") return misuse(crash, kind);
  if (mode == "crash" && kind == "zombie") crash->setCatchZombies(true);
  if (mode == "crash" && kind == "deadlock") {
    crash->setMonitoring(crash->monitoring() | FRCrashMonitorTypeMainThreadDeadlock);
    crash->setDeadlockWatchdogInterval(0.5);
  }
  if (!crash->install()) return 4;

  if (mode == "launch") return 0;
  if (mode == "user") {
    for (int i = 0, n = atoi(kind.c_str()); i < n; i++) facade_crash_user(false);
    return 0;
  }
  if (mode == "crash") {
    FRLOG_INFO("facade_helper is about to crash: %s", kind.c_str());
    facade_crash_entry(kind.c_str());
    printf("went on after %s\n", kind.c_str());
    return 0;
  }
  if (mode == "read") {
    Value out = Value::dictionary();
    out.set("reports", crash->allReports());
    out.set("reportCount", Value(crash->reportCount()));
    out.set("stats", Value::dictionary({
                         {"launchesSinceLastCrash", Value(crash->launchesSinceLastCrash())},
                         {"sessionsSinceLastCrash", Value(crash->sessionsSinceLastCrash())},
                         {"sessionsSinceLaunch", Value(crash->sessionsSinceLaunch())},
                         {"crashedLastLaunch", Value(crash->crashedLastLaunch())},
                     }));
    out.set("systemInfo", crash->systemInfo());
    out.set("basePath", Value(crash->basePath()));
    writeJSON(out, kind);
    return 0;
  }
  return 2;
}
