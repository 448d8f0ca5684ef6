// The thread-name cache: a background thread keeps copies of every thread's name and queue label,
// because neither can be fetched safely from inside a crash handler. This header starts the cache
// thread, which allocates; the report writer freezes the cache while it writes and reads the copies
// without locks or allocation through the crash-time readers of FRCrashCachedDataSnapshot.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the cache thread: refreshes at once, four more times one second apart, then every
// pollingIntervalInSeconds. Later calls do nothing.
void frccd_init(int pollingIntervalInSeconds);

#ifdef __cplusplus
}
#endif
