// Crash-time code: see FRCrashMonitor_User.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_User.h"

#include <stdlib.h>
#include <string.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_SelfThread.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

volatile bool g_isEnabled = false;

void setEnabled(bool isEnabled) {
  g_isEnabled = isEnabled;
}

bool isEnabled() {
  return g_isEnabled;
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, nullptr};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_user_getAPI(void) {
  return &g_api;
}

// Never inlined: the trace starts at this frame, whoever calls it.
__attribute__((noinline)) void frcm_reportUserException(const char* name, const char* reason,
                                                        const char* language,
                                                        const char* lineOfCode,
                                                        const char* stackTrace, bool logAllThreads,
                                                        bool terminateProgram) {
  if (!g_isEnabled) {
    FRLOG_WARN(
        "User-reported exception monitor is not installed. Exception has not been recorded.");
    return;
  }
  if (logAllThreads) {
    frmc_suspendEnvironment();
  }
  if (terminateProgram) {
    frcm_notifyFatalExceptionCaptured(false);
  }

  char eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  frcm_generateEventID(eventID);
  FRMachineContext machineContext;
  frmc_getContextForThread(frthread_self(), &machineContext, true);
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
  context.stackCursor = &stackCursor;

  frcm_handleException(&context);

  if (logAllThreads) {
    frmc_resumeEnvironment();
  }
  if (terminateProgram) {
    abort();
  }
}

}  // extern "C"
