// The report store: one JSON file per crash report in one directory, named
// "<app>-report-<16 hex digits>.json" after a 64-bit report ID whose numerical order is the order
// of creation.
//
// Every operation takes the store's mutex except frcrs_getNextCrashReportPath, which the crash
// handler calls with every other thread stopped (one of which may hold the mutex): it only bumps
// an atomic counter and formats into the caller's buffer.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of every path buffer the store fills.
#define FRCRS_MAX_PATH_LENGTH 500

// Stores the application name and reports directory, creates the directory, deletes the oldest
// reports beyond the maximum report count and starts a new run of report IDs. The name begins
// every report's file name, with frcrs_makeFileNameSafe applied to it.
void frcrs_initialize(const char* appName, const char* reportsPath);

// Turns "/" and control characters (0x01-0x1F, 0x7F) in `name` into "-", in place, so that the
// name can be part of a file name in one folder. Everything else (spaces, dots, UTF-8) is kept.
void frcrs_makeFileNameSafe(char* name);

// Formats the path of a new report into crashReportPathBuffer (FRCRS_MAX_PATH_LENGTH bytes).
// Lock-free and allocation-free. The buffer is left empty when the store is not initialised or
// the path would not fit, so that nothing is ever written under a cut path.
void frcrs_getNextCrashReportPath(char* crashReportPathBuffer);

int frcrs_getReportCount(void);

// Stores up to count report IDs in ascending order; returns how many.
int frcrs_getReportIDs(int64_t* reportIDs, int count);

// The whole text of one report (at most its last 2,000,000 bytes), NUL-terminated, allocated with
// malloc: the caller frees it. NULL when it cannot be read.
char* frcrs_readReport(int64_t reportID);

// Stores a report produced outside the crash handler. Returns its ID, or 0 when the file could not
// be written completely (no file is left behind then).
int64_t frcrs_addUserReport(const char* report, int reportLength);

// Deletes everything inside the reports directory, the directory itself stays.
void frcrs_deleteAllReports(void);

// Deletes one report; false (logged) when it could not be deleted. A missing report is not an
// error. The facade deletes exactly the reports it sent, so that a report written while a send
// was in flight, or one that could not be read, is not lost with them.
bool frcrs_deleteReportWithID(int64_t reportID);

// Deletes reports beyond the maximum report count. The facade calls it after a report made at
// ordinary time (a non-fatal user-reported exception), so that a long run does not pile reports up
// until the next launch. The reports this run made go first (it is still running: none of them is
// a fatal crash's), so that they never push out an earlier launch's crash that was not sent yet;
// beyond them the oldest go, as at initialisation.
void frcrs_pruneReports(void);

// Number of reports kept by the next frcrs_initialize (default 5).
void frcrs_setMaxReportCount(int maxReportCount);

#ifdef __cplusplus
}
#endif
