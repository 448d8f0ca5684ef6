// An example of embedding the FRCrash crash library.
//
//   crash_example            prints the reports that earlier runs left, in short form
//   crash_example <kind>     the same, then crashes in the way named:
//       segv, abort, cpp-exception, nsexception, user-reported, user-reported-nonfatal,
//       stack-overflow, crash-in-handler (the crash-notify callback faults while the report is
//       written), deadlock (the main thread waits for a lock that another thread keeps: the
//       deadlock monitor reports it after one to two watchdog intervals and ends the process),
//       zombie (with the zombie monitor on: an NSException is freed, then a message goes to a
//       freed object, whose memory is gone)
//
// Reports live under $XDG_CACHE_HOME/FRCrash/crash_example (~/.cache when it is unset); each one
// is printed once and then deleted.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

using fnd::Value;

namespace {

std::string frameNames(const Value& thread) {
  std::string text;
  int count = 0;
  for (const Value& frame : thread["backtrace"]["contents"].elements()) {
    if (count++ == 6) {
      text += " <- ...";
      break;
    }
    std::string name = frame["symbol_name"].string();
    text += (text.empty() ? "" : " <- ") + (name.empty() ? std::string("?") : name);
  }
  return text;
}

Value crashedThread(const Value& crash) {
  if (crash.contains("crashed_thread")) return crash["crashed_thread"];
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

std::string errorLine(const Value& error) {
  std::string type = error["type"].string();
  std::string line = type;
  if (type == "signal" || type == "mach") {
    line += " " + error["signal"]["name"].string();
  } else if (type == "cpp_exception") {
    line += " " + error["cpp_exception"]["name"].string();
  } else if (type == "nsexception") {
    line += " " + error["nsexception"]["name"].string();
  } else if (type == "user") {
    line += " " + error["user_reported"]["name"].string();
  }
  if (error.contains("reason")) line += ": " + error["reason"].string();
  return line;
}

// A text of several lines, its later lines indented to stand under the first.
std::string indented(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\n             ") : std::string(1, c);
  return out;
}

// The sink of this example: prints each report in a few lines.
class PrintingSink : public FRCrashReportFilter {
 public:
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    size_t index = 0;
    for (const Value& report : reports.elements()) {
      Value info = report["report"];
      bool recrash = report.contains("recrash_report");
      printf("report %zu of %zu: %s%s at %s\n", ++index, reports.count(),
             info["type"].string().c_str(), recrash ? " (crash inside the crash handler)" : "",
             info["timestamp"].string().c_str());
      printf("  error: %s\n", errorLine(report["crash"]["error"]).c_str());
      printf("  crashed thread: %s\n", frameNames(crashedThread(report["crash"])).c_str());
      // What the crash doctor made of it, when it recognised the crash.
      // The last NSException freed before the crash, when the zombie monitor was on.
      Value zombie = report["process"]["last_dealloced_nsexception"];
      if (zombie.isDictionary()) {
        printf("  last freed exception: %s: %s\n", zombie["name"].string().c_str(),
               zombie["reason"].string().c_str());
      }
      if (report["crash"]["diagnosis"].isString()) {
        printf("  diagnosis: %s\n", indented(report["crash"]["diagnosis"].string()).c_str());
      }
      if (recrash) {
        Value first = report["recrash_report"];
        printf("  first crash: %s\n", errorLine(first["crash"]["error"]).c_str());
        printf("  first crashed thread: %s\n", frameNames(crashedThread(first["crash"])).c_str());
      } else {
        printf("  user: %s\n", report["user"].description().c_str());
      }
    }
    fflush(stdout);
    frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
  }
};

void writeCrashNote(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "crash_note", "written by the crash-notify callback");
}

}  // namespace

// Exported and kept out of line, so that the reports name them.
extern "C" {

// Read through a volatile, so that the compiler cannot see the null and drop the store.
int* volatile g_nowhere = nullptr;

__attribute__((noinline)) void example_fault_in_handler(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "crash_note", "about to fault");
  *g_nowhere = 1;
}

__attribute__((noinline)) int example_recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  return example_recurse(depth + 1) + frame[0];
}

// One function per kind: an optimising compiler moves a path that ends in abort or a throw out
// of a larger function into an unnamed cold part, and the report could not name it.
__attribute__((noinline)) void example_segv(void) {
  *g_nowhere = 42;
}

__attribute__((noinline)) void example_abort(void) {
  abort();
}

__attribute__((noinline)) void example_throw(void) {
  throw std::runtime_error("the example's uncaught exception");
}

__attribute__((noinline)) void example_raise(void) {
  objrt_raise("ExampleException", "the example's uncaught NSException");
}

__attribute__((noinline)) void example_report(bool fatal) {
  FRCrash::sharedInstance()->reportUserException(
      "ExampleError", fatal ? "a fatal error of the example's own" : "a recoverable error", "C++",
      "main.cpp", Value::array({Value("example_report")}), false, fatal);
}

pthread_mutex_t g_exampleLock = PTHREAD_MUTEX_INITIALIZER;

__attribute__((noinline)) void* example_keep_lock(void* taken) {
  pthread_mutex_lock(&g_exampleLock);
  pthread_barrier_wait(static_cast<pthread_barrier_t*>(taken));
  for (;;) pause();
  return nullptr;
}

__attribute__((noinline)) void example_deadlock(void) {
  pthread_barrier_t taken;
  pthread_barrier_init(&taken, nullptr, 2);
  pthread_t keeper;
  pthread_create(&keeper, nullptr, example_keep_lock, &taken);
  pthread_barrier_wait(&taken);
  pthread_mutex_lock(&g_exampleLock);  // never granted: the keeper does not let go
  pthread_mutex_unlock(&g_exampleLock);
}

__attribute__((noinline)) void example_free_exception(void) {
  id name = objrt_string_create("ExampleFreedException");
  id reason = objrt_string_create("an exception of the example's, freed before the crash");
  id exception = objrt_exception_create(name, reason, nullptr);
  objrt_release(name);
  objrt_release(reason);
  objrt_release(exception);
}

// A large instance has a mapping of its own, unmapped when it is freed: the message faults.
__attribute__((noinline)) void example_message_freed_object(void) {
  Class player = objrt_createClass("ExamplePlayer", objc_getClass("NSObject"), nullptr, 0);
  id freed = class_createInstance(player, 4 << 20);
  objrt_release(freed);
  objrt_msgSend(freed, sel_registerName("play"));
}

__attribute__((noinline)) void example_zombie(void) {
  example_free_exception();
  example_message_freed_object();
}

__attribute__((noinline)) void example_crash(const char* kind) {
  if (strcmp(kind, "segv") == 0 || strcmp(kind, "crash-in-handler") == 0) {
    example_segv();
  } else if (strcmp(kind, "abort") == 0) {
    example_abort();
  } else if (strcmp(kind, "cpp-exception") == 0) {
    example_throw();
  } else if (strcmp(kind, "nsexception") == 0) {
    example_raise();
  } else if (strcmp(kind, "user-reported") == 0 || strcmp(kind, "user-reported-nonfatal") == 0) {
    example_report(strcmp(kind, "user-reported") == 0);
  } else if (strcmp(kind, "stack-overflow") == 0) {
    example_recurse(0);
  } else if (strcmp(kind, "deadlock") == 0) {
    example_deadlock();
  } else if (strcmp(kind, "zombie") == 0) {
    example_zombie();
  } else {
    fprintf(stderr, "unknown crash kind %s\n", kind);
    exit(2);
  }
  __asm__ volatile("");
}

}  // extern "C"

int main(int argc, char** argv) {
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 1;
  bool crashInHandler = argc > 1 && strcmp(argv[1], "crash-in-handler") == 0;
  crash->setUserInfo(Value::dictionary({{"example", Value(argc > 1 ? argv[1] : "none")}}));
  crash->setOnCrash(crashInHandler ? example_fault_in_handler : writeCrashNote);
  if (argc > 1 && strcmp(argv[1], "deadlock") == 0) {
    // The deadlock monitor is off by default; an interval alone does not turn it on.
    crash->setMonitoring(crash->monitoring() | FRCrashMonitorTypeMainThreadDeadlock);
    crash->setDeadlockWatchdogInterval(0.5);
  }
  if (argc > 1 && strcmp(argv[1], "zombie") == 0) crash->setCatchZombies(true);
  crash->install();

  crash->setSink(std::make_shared<PrintingSink>());
  crash->sendAllReportsWithCompletion([](Value reports, bool completed, fnd::OptionalError) {
    printf("%zu stored report(s) %s\n", reports.count(), completed ? "printed" : "not printed");
  });

  if (argc > 1) {
    fflush(stdout);
    example_crash(argv[1]);
    printf("still running after %s\n", argv[1]);
  }
  return 0;
}
