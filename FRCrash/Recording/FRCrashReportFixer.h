// Rewrites a stored crash report for reading: the report timestamps become ISO-8601 UTC text and
// the C++ (and Swift) names of backtrace symbols and of a thrown C++ type become readable. Ordinary
// code: it allocates, and runs only when reports are read back, never in a crashed process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The fixed-up report, pretty-printed, as a newly allocated text that the caller frees; NULL for a
// NULL text and for a report that does not decode (the decode error is logged). Buffers are sized
// from the report, so no string or member name is too long to read back.
char* frcrf_fixupCrashReport(const char* crashReport);

#ifdef __cplusplus
}
#endif
