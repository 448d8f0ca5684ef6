// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The breadcrumb state a crash reads: the base path of the breadcrumb files (directory plus
// "breadcrumbjsondata.") and the number written so far in this process, and the writer that puts
// the newest of those files into the crash report's "user" section.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "FRCrash/Recording/FRCrashReport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for the base path, a file number and the terminator.
#define VIGIL_BREADCRUMB_PATH_SIZE 1000
// The longest decimal file number ("-2147483648").
#define VIGIL_BREADCRUMB_NUMBER_MAX_LENGTH 11
// A crash report carries breadcrumbs count - 10 to count: the newest eleven.
#define VIGIL_BREADCRUMBS_IN_REPORT 11

// Sets the base path once, before any crash can read it. Refused (false, the old path kept) when
// the base path plus the longest file number and the terminator would not fit, since a cut path
// would name other files than those written.
bool vigilbc_setBasePath(const char* basePath);
// The base path; "" until one is set.
const char* vigilbc_basePath(void);

// The number of breadcrumbs written so far. Writers of breadcrumbs serialise among themselves;
// the crash writer reads it as it is.
int32_t vigilbc_count(void);
void vigilbc_setCount(int32_t count);

// The path of breadcrumb file `number` into buffer; false when there is no base path or it does
// not fit.
bool vigilbc_pathForNumber(int32_t number, char* buffer, size_t bufferSize);

// The installation's crash callback: an array "breadcrumbs" with the content of the newest
// files, oldest first; nothing when none was written.
void vigilbc_writeBreadcrumbs(const FRCrashReportWriter* writer);

#ifdef __cplusplus
}
#endif
