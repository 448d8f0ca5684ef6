// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The thread-name cache's published snapshot and its readers (frccd_freeze, frccd_unfreeze and
// the lookups of FRCrashCachedData.h), kept apart from the cache thread, which allocates.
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

#ifdef __cplusplus
}
#endif
