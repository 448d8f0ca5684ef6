// The thread-name cache: a background thread keeps copies of every thread's name and queue label,
// because neither can be fetched safely from inside a crash handler. The report writer freezes the
// cache while it writes and reads the copies without locks or allocation.
#pragma once

#include <pthread.h>
#include <stdbool.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the cache thread: refreshes at once, four more times one second apart, then every
// pollingIntervalInSeconds. Later calls do nothing.
void frccd_init(int pollingIntervalInSeconds);

// While frozen (any number of nested freezes) the cache is neither refreshed nor released, so the
// texts and the thread list handed out stay valid until the matching frccd_unfreeze.
void frccd_freeze(void);
void frccd_unfreeze(void);

// The threads of the last refresh; *threadCount is 0 (and the result null) before the first.
const thread_t* frccd_getAllThreads(int* threadCount);

// The cached name or queue label of a thread, or null. Async-signal-safe.
const char* frccd_getThreadName(thread_t thread);
const char* frccd_getQueueName(thread_t thread);

#ifdef __cplusplus
}
#endif
