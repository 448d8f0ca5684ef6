// Crash-time code: see FRCrashMonitor_User.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_User.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_SelfThread.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

bool g_isEnabled = false;

// The thread whose report is being written, 0 when none. Reports from several threads at once take
// turns: the registry, the contributing monitors and the report writer handle one event at a time.
// Taken before the other threads are stopped, so that a report that stops them never waits for a
// thread it has stopped. A report made from inside the event callback (on the same thread) goes
// ahead; a holder that never lets go is given up on after about ten seconds.
thread_t g_reportingThread = 0;

// Returns true when this call took the turn and must give it back.
bool takeTurn(thread_t self) {
  const struct timespec pause = {0, 1000000};
  for (int waited = 0; waited < 10000; waited++) {
    thread_t holder = 0;
    __atomic_compare_exchange_n(&g_reportingThread, &holder, self, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    if (holder == 0) {
      return true;
    }
    if (holder == self) {
      return false;
    }
    nanosleep(&pause, nullptr);
  }
  __atomic_store_n(&g_reportingThread, self, __ATOMIC_RELEASE);
  return true;
}

void giveBackTurn(thread_t self) {
  {
    thread_t expected = self;
    __atomic_compare_exchange_n(&g_reportingThread, &expected, 0, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

void setEnabled(bool isEnabled) {
  __atomic_store_n(&g_isEnabled, isEnabled, __ATOMIC_RELEASE);
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, nullptr};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_user_getAPI(void) {
  return &g_api;
}

// Never inlined: the trace starts at this frame, whoever calls it.
__attribute__((noinline)) bool frcm_reportUserException(const char* name, const char* reason,
                                                        const char* language,
                                                        const char* lineOfCode,
                                                        const char* stackTrace, bool logAllThreads,
                                                        bool terminateProgram) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    FRLOG_WARN(
        "User-reported exception monitor is not installed. Exception has not been recorded.");
    return false;
  }
  thread_t self = frthread_self();
  bool tookTurn = takeTurn(self);
  if (logAllThreads) {
    frmc_suspendEnvironment();
  }
  if (terminateProgram) {
    frcm_notifyFatalExceptionCaptured(false);
  }

  char eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  frcm_generateEventID(eventID);
  FRMachineContext machineContext;
  frmc_getContextForThread(self, &machineContext, true);
  FRStackCursor stackCursor;
  frsc_initSelfThread(&stackCursor, 0);

  FRCrash_MonitorContext context;
  memset(&context, 0, sizeof(context));
  context.crashType = FRCrashMonitorTypeUserReported;
  context.eventID = eventID;
  context.offendingMachineContext = &machineContext;
  context.registersAreValid = false;
  context.crashReason = reason;
  context.userException.name = name;
  context.userException.language = language;
  context.userException.lineOfCode = lineOfCode;
  context.userException.customStackTrace = stackTrace;
  context.userException.terminateProgram = terminateProgram;
  context.stackCursor = &stackCursor;

  frcm_handleException(&context);

  if (logAllThreads) {
    frmc_resumeEnvironment();
  }
  if (tookTurn) {
    giveBackTurn(self);
  }
  if (terminateProgram) {
    abort();
  }
  return true;
}

}  // extern "C"
