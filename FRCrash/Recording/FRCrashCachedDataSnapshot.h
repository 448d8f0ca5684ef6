// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The thread-name cache's published snapshot and its readers (frccd_freeze, frccd_unfreeze and
// the lookups), kept apart from the cache thread (FRCrashCachedData.h), which allocates.
#pragma once

#include <pthread.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FRCCDSnapshot {
  int count;
  thread_t* machThreads;
  pthread_t* pthreads;  // 0 where the thread has no known handle
  char** threadNames;
  char** queueNames;
} FRCCDSnapshot;

// Publishes a complete snapshot with one atomic exchange and returns the one it replaces.
FRCCDSnapshot* frccd_exchangeSnapshot(FRCCDSnapshot* snapshot);

// The number of freezes now held (readers freeze before they load the snapshot).
int frccd_freezeCount(void);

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
