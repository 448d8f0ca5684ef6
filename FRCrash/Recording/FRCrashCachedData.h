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

// Room for a thread name read with frccd_readThreadName.
#define FRCCD_THREAD_NAME_LENGTH 128

// A thread's name as it is now, for a report written at crash time: the cache alone misses
// threads named or started since its last refresh. The kernel's name (/proc/self/task/TID/comm,
// read with open, read and close) is the truth, but Linux keeps only 15 bytes of it; a longer
// name that begins with those 15 bytes (the cache's, else the platform layer's) is given instead.
// Without the kernel's (the thread has ended, no /proc) the cached name. Copied into buffer (cut
// to fit); returns buffer, or null when no name is known. Async-signal-safe, no allocation.
const char* frccd_readThreadName(thread_t thread, char* buffer, int bufferLength);

#ifdef __cplusplus
}
#endif
