// The plain crash core under the FRCrash facade: installs the crash library into a directory
// (reports, application state, console log), keeps the configured monitor set, forwards settings to
// the report writer and the report store, and reads stored reports back, fixed up. Ordinary code:
// nothing here runs after a crash (the crash-time half is FRCrashCEventHandler).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitorType.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes <installPath>/Reports (the report store, named after appName), <installPath>/Data with the
// application-state file CrashState.json and the console log ConsoleLog.txt, starts the thread-name
// cache, sets the registry's event callback and enables the configured monitors. Returns the
// active monitor set. Effective once per process: a later call changes nothing, logs that, and
// returns the active set. When
// Reports or Data cannot be made, or files cannot be made in them, nothing is installed (logged,
// with the reason) and the result is no monitor at all; a later call tries again.
FRCrashMonitorType frcrash_install(const char* appName, const char* installPath);

// Whether frcrash_install has installed the core.
bool frcrash_isInstalled(void);
// Whether the report store has its folder (install opens it): before that there is nothing to
// read, send or delete.
bool frcrash_hasReportStore(void);
// The monitors active now.
FRCrashMonitorType frcrash_activeMonitors(void);

// Stores the configured set; once installed, applies it and returns the set that became active,
// otherwise returns the set given.
FRCrashMonitorType frcrash_setMonitoring(FRCrashMonitorType monitors);

// A JSON object's text (NUL-terminated) whose members open each report's "user" section; NULL
// clears it.
void frcrash_setUserInfoJSON(const char* userInfoJSON);
// Seconds between two looks of the deadlock watchdog at the main queue; 0 checks nothing. The
// watchdog runs only while the deadlock monitor (FRCrashMonitorTypeMainThreadDeadlock) is active.
void frcrash_setDeadlockWatchdogInterval(double deadlockWatchdogInterval);
double frcrash_deadlockWatchdogInterval(void);
void frcrash_setIntrospectMemory(bool introspectMemory);
void frcrash_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length);
// Called while each report's "user" section is open (crash-time code: see FRCrashReport.h).
void frcrash_setCrashNotifyCallback(FRReportWriteCallback onCrashNotify);
// Number of reports kept. Applied when the store is initialised (at install) and after each
// non-fatal user-reported exception; set before install to bound the reports of earlier launches.
void frcrash_setMaxReportCount(int maxReportCount);
void frcrash_setAddConsoleLogToReport(bool shouldAddConsoleLogToReport);
void frcrash_setPrintPreviousLog(bool shouldPrintPreviousLog);

// Records a user-reported exception (stackTrace: a JSON array's text or NULL). A non-fatal one
// returns true once the report is written; with terminateProgram the process ends after the
// report. False (logged) when nothing was recorded: the user-reported monitor is not enabled.
bool frcrash_reportUserException(const char* name, const char* reason, const char* language,
                                 const char* lineOfCode, const char* stackTrace, bool logAllThreads,
                                 bool terminateProgram);

void frcrash_notifyAppActive(bool isActive);
void frcrash_notifyAppInForeground(bool isInForeground);
void frcrash_notifyAppTerminate(void);
void frcrash_notifyAppCrash(void);

int frcrash_getReportCount(void);
// Up to count report IDs, oldest first; returns how many.
int frcrash_getReportIDs(int64_t* reportIDs, int count);
// Stores a report made outside the crash handler; returns its ID (0 on failure).
int64_t frcrash_addUserReport(const char* report, int reportLength);
void frcrash_deleteAllReports(void);
// Deletes one report (false when it could not be deleted; a missing one is not a failure).
bool frcrash_deleteReportWithID(int64_t reportID);

// The fixed-up report as a newly allocated NUL-terminated JSON text that the caller frees, or
// NULL (logged) when the ID is not valid or the report cannot be read or fixed up. The report file
// is never touched: one that cannot be read stays where it is.
char* frcrash_readReport(int64_t reportID);

#ifdef __cplusplus
}
#endif
