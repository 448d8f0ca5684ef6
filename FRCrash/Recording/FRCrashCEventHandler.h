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

// The path of the last standard report written in this process ("" before the first).
const char* frcrash_lastCrashReportPath(void);

// The registry's event callback.
void frcrash_handleCrashEvent(FRCrash_MonitorContext* monitorContext);

#ifdef __cplusplus
}
#endif
