// Throws or reports an exception in the way its command line names, with the C++-exception,
// user-reported and signal monitors enabled, and writes what the event callback was given to
// standard output, one "key: value" per line.
//
//   exception_helper <scenario>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_CPPException.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_User.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor.h"
#include "FRCrash/Recording/Tools/FRThread.h"

// A type of the program's own that the monitor has no description for.
struct ExcCustom {
  int code;
};

// A type of the program's own with a description of its own.
struct ExcWithWhat : std::exception {
  const char* what() const noexcept override { return "custom what"; }
};

namespace {

int g_events = 0;

void emit(const char* key, const char* value) {
  char line[2048];
  int n = snprintf(line, sizeof(line), "%s: %s\n", key, value != nullptr ? value : "(null)");
  write(STDOUT_FILENO, line, (size_t)(n < (int)sizeof(line) ? n : (int)sizeof(line) - 1));
}

void emit(const char* key, long long value) {
  char text[32];
  snprintf(text, sizeof(text), "%lld", value);
  emit(key, text);
}

std::atomic<int> g_inCallback{0};
std::atomic<int> g_overlaps{0};
bool g_quiet = false;  // only count the events

void onEvent(FRCrash_MonitorContext* context) {
  if (g_inCallback.fetch_add(1) != 0) g_overlaps++;
  if (g_quiet) {
    g_events++;
    struct timespec pause = {0, 200000};
    nanosleep(&pause, nullptr);  // widens the window for another report to come in
    g_inCallback--;
    return;
  }
  g_events++;
  emit("event", g_events);
  emit("type", (long long)context->crashType);
  emit("name", context->CPPException.name);
  emit("exceptionName", context->exceptionName);
  emit("reason", context->crashReason);
  emit("reasonLength",
       context->crashReason != nullptr ? (long long)strlen(context->crashReason) : -1);
  emit("registers", context->registersAreValid ? 1 : 0);
  emit("eventID", context->eventID);
  emit("user.name", context->userException.name);
  emit("user.language", context->userException.language);
  emit("user.lineOfCode", context->userException.lineOfCode);
  emit("user.stackTrace", context->userException.customStackTrace);
  FRMachineContext* machineContext = context->offendingMachineContext;
  emit("crashedThreadIsCaller",
       machineContext != nullptr && frmc_getThreadFromContext(machineContext) == frthread_self());
  emit("threads", machineContext != nullptr ? frmc_getThreadCount(machineContext) : -1);
  FRStackCursor* cursor = context->stackCursor;
  for (int frames = 0; cursor != nullptr && frames < 40 && cursor->advanceCursor(cursor);
       frames++) {
    cursor->symbolicate(cursor);
    emit("frame", cursor->stackEntry.symbolName);
  }
  emit("end", g_events);
  g_inCallback--;
}

// The handler that was in place before the monitors: the abort after a report must reach it.
void previousAbortHandler(int sig) {
  emit("previous", sig);
  emit("activeAtPrevious", (long long)frcm_getActiveMonitors());
  emit("eventsAtPrevious", g_events);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::atomic<bool> g_churning{false};

}  // namespace

// Exported and never inlined, so that traces can name them.
extern "C" {
__attribute__((noinline)) void exc_throw_runtime_error() {
  throw std::runtime_error("bad");
}
__attribute__((noinline)) void exc_throw_custom() {
  throw ExcCustom{7};
}
__attribute__((noinline)) void exc_throw_with_what() {
  throw ExcWithWhat();
}
__attribute__((noinline)) void exc_throw_int() {
  throw 42;
}
__attribute__((noinline)) void exc_throw_literal() {
  throw "a literal";
}
__attribute__((noinline)) void exc_throw_char_pointer() {
  static char text[] = "mutable text";
  throw static_cast<char*>(text);
}
__attribute__((noinline)) void exc_throw_string() {
  throw std::string("a std::string");
}
__attribute__((noinline)) void exc_throw_double() {
  throw 2.5;
}
__attribute__((noinline)) void exc_throw_unsigned_long_long() {
  throw 18446744073709551615ull;
}
__attribute__((noinline)) void exc_throw_long_what() {
  throw std::length_error(std::string(3000, 'x'));
}
__attribute__((noinline)) void exc_throw_and_catch_int() {
  try {
    throw 1;
  } catch (int) {
  }
}
// Catches, throws and catches another exception of its own, then re-throws the first.
__attribute__((noinline)) void exc_rethrow_from_catch() {
  try {
    exc_throw_runtime_error();
  } catch (...) {
    exc_throw_and_catch_int();
    throw;
  }
}
__attribute__((noinline)) void exc_decoy() {
  try {
    throw std::runtime_error("decoy");
  } catch (const std::exception&) {
  }
}
// Re-throws, from an exception_ptr, an exception whose throw is older than the last few of this
// thread: no trace of the throw is left, and none of the newer ones may stand in for it.
__attribute__((noinline)) void exc_rethrow_stored() {
  std::exception_ptr stored;
  try {
    throw std::runtime_error("stored");
  } catch (...) {
    stored = std::current_exception();
  }
  for (int i = 0; i < 6; i++) exc_decoy();
  std::rethrow_exception(stored);
}
__attribute__((noinline)) void exc_main_churn() {
  try {
    throw std::runtime_error("churn");
  } catch (const std::exception&) {
  }
}
__attribute__((noinline)) void exc_worker_throw() {
  throw std::runtime_error("from worker");
}
void* exc_worker_main(void*) {
  while (!g_churning) {
  }
  exc_worker_throw();
  return nullptr;
}
__attribute__((noinline)) void exc_vector_at() {
  std::vector<int> empty;
  empty.at(5);
}
// The throw happens inside the C++ library; the frame that called it is gone by the time the
// exception is re-thrown here.
__attribute__((noinline)) void exc_vector_at_rethrown() {
  try {
    exc_vector_at();
  } catch (...) {
    throw;
  }
}
void* exc_report_many(void*) {
  for (int i = 0; i < 25; i++) {
    frcm_reportUserException("Many", "one of many", nullptr, nullptr, nullptr, false, false);
  }
  return nullptr;
}
__attribute__((noinline)) void exc_call_terminate() {
  std::terminate();
}
__attribute__((noinline)) void exc_report_user(bool logAllThreads, bool terminateProgram) {
  frcm_reportUserException("MyError", "it went wrong", "quavescript", "player.qs:12",
                           "[{\"file\":\"player.qs\",\"line\":12}]", logAllThreads,
                           terminateProgram);
}
}

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  std::string scenario = argv[1];
  signal(SIGABRT, previousAbortHandler);

  FRCrashMonitorType monitors =
      FRCrashMonitorTypeSignal | FRCrashMonitorTypeCPPException | FRCrashMonitorTypeUserReported;
  if (scenario == "user_disabled") monitors &= ~FRCrashMonitorTypeUserReported;
  frcm_setEventCallback(&onEvent);
  frcm_setActiveMonitors(monitors);
  emit("ready", (long long)frcm_getActiveMonitors());

  if (scenario == "runtime_error") exc_throw_runtime_error();
  if (scenario == "custom") exc_throw_custom();
  if (scenario == "with_what") exc_throw_with_what();
  if (scenario == "int") exc_throw_int();
  if (scenario == "literal") exc_throw_literal();
  if (scenario == "char_pointer") exc_throw_char_pointer();
  if (scenario == "string") exc_throw_string();
  if (scenario == "double") exc_throw_double();
  if (scenario == "unsigned_long_long") exc_throw_unsigned_long_long();
  if (scenario == "long_what") exc_throw_long_what();
  if (scenario == "rethrow") exc_rethrow_from_catch();
  if (scenario == "rethrow_stored") exc_rethrow_stored();
  if (scenario == "terminate") exc_call_terminate();
  if (scenario == "library_throw") exc_vector_at_rethrown();
  if (scenario == "user_concurrent") {
    g_quiet = true;
    pthread_t threads[4];
    for (pthread_t& thread : threads) pthread_create(&thread, nullptr, exc_report_many, nullptr);
    for (pthread_t& thread : threads) pthread_join(thread, nullptr);
    emit("events", g_events);
    emit("overlaps", g_overlaps.load());
    return 0;
  }
  if (scenario == "worker") {
    // This thread throws and catches all the time while the worker's exception goes to terminate:
    // the worker's report must keep the worker's own throw site.
    pthread_t worker;
    pthread_create(&worker, nullptr, exc_worker_main, nullptr);
    for (;;) {
      exc_main_churn();
      g_churning = true;
    }
  }
  if (scenario == "user_nonfatal" || scenario == "user_disabled") {
    exc_report_user(false, false);
    emit("continued", (long long)frcm_getActiveMonitors());
    exc_report_user(true, false);
    emit("continued", (long long)frcm_getActiveMonitors());
    return 0;
  }
  if (scenario == "user_fatal") exc_report_user(true, true);
  return 3;
}
