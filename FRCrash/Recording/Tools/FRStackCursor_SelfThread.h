// Crash-time code: async-signal-safe, no allocation, no locks.
// A stack cursor over the calling thread's own stack, captured into the cursor itself.
#pragma once

#include "FRCrash/Recording/Tools/FRStackCursor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRSC_MAX_SELF_THREAD_ENTRIES 97

// Captures up to 97 return addresses of the caller's stack and skips skipEntries of them (the
// cursor's own frame is always skipped).
void frsc_initSelfThread(FRStackCursor* cursor, int skipEntries);

#ifdef __cplusplus
}
#endif
