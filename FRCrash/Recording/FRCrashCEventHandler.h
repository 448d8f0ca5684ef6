// Crash-time code: async-signal-safe, no allocation, no locks.
// The crash core's event handler: the registry's event callback, which turns each completed crash
// context into a report file (a standard report, or a recrash report when the crash happened while
// a crash was being handled). What it needs (the console-log path, the flag that attaches the log)
// is stored here by the crash core before any monitor is enabled.
#pragma once

#include <stdbool.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of the handler's path buffers.
#define FRCRASH_PATH_LENGTH 500

// Copies the console-log path (cut to FRCRASH_PATH_LENGTH - 1 bytes); NULL clears it.
void frcrash_setEventConsoleLogPath(const char* path);
const char* frcrash_eventConsoleLogPath(void);

// Whether each report carries the console log under "debug".
void frcrash_setEventAddConsoleLog(bool addConsoleLog);
bool frcrash_eventAddConsoleLog(void);

// The path most recently taken for a report in this process ("" before the first).
const char* frcrash_lastCrashReportPath(void);

// The registry's event callback. Each report is written to a path of its own, also when reports
// are written on several threads at once. A crash inside the handler (the context's
// crashedDuringCrashHandling) writes its recrash report over the report that its thread was
// writing, embedding what had been written; with no such report it takes a new path, and no
// report written before is touched.
void frcrash_handleCrashEvent(FRCrash_MonitorContext* monitorContext);

#ifdef __cplusplus
}
#endif
