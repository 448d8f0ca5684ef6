// Crash-time code: async-signal-safe, no allocation, no locks.
// The part of the report store that the crash handler uses: the application name and reports
// directory as published by frcrs_initialize, the running report ID, and report paths formatted
// without the C library. The texts are published with one atomic swap, so a reader sees either
// the old or the new text whole.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Publishes new texts (owned by the store from now on) and hands back the previous ones, which
// the caller frees once no crash can be reading them.
void frcrs_publishPathParts(const char* appName, const char* reportsPath,
                            const char** previousAppName, const char** previousReportsPath);
const char* frcrs_publishedAppName(void);
const char* frcrs_publishedReportsPath(void);

void frcrs_setNextReportID(uint64_t id);
uint64_t frcrs_takeNextReportID(void);
// The ID the next report will get, without taking it.
uint64_t frcrs_peekNextReportID(void);

// "<reports>/<app>-report-<16 hex digits>.json" into pathBuffer (FRCRS_MAX_PATH_LENGTH bytes).
// False, and an empty buffer, when nothing is published or the path does not fit.
bool frcrs_getCrashReportPathByID(int64_t id, char* pathBuffer);

#ifdef __cplusplus
}
#endif
