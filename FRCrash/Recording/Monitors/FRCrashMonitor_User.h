// Crash-time code: async-signal-safe, no allocation, no locks.
// (Reports made from several threads at once take turns, with a bounded wait, because the registry
// and the report writer handle one event at a time; the crash path itself never waits for a turn.)
//
// The user-reported exception monitor: records an exception of the application's own making, with
// the calling thread's stack and an optional trace of the application's own (JSON text), and
// optionally ends the process.
#pragma once

#include <stdbool.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_user_getAPI(void);

// Reports a user exception. language, lineOfCode and stackTrace (JSON text) may be null.
// logAllThreads stops every other thread while the report is written, so that their stacks are
// consistent; terminateProgram treats the report as fatal and aborts the process after it.
// True when the report was handed to the event callback; false (logged) while the monitor is not
// enabled.
bool frcm_reportUserException(const char* name, const char* reason, const char* language,
                              const char* lineOfCode, const char* stackTrace, bool logAllThreads,
                              bool terminateProgram);

#ifdef __cplusplus
}
#endif
