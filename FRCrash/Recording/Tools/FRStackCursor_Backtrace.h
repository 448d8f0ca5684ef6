// Crash-time code: async-signal-safe, no allocation, no locks.
// A stack cursor over a list of return addresses.
#pragma once

#include "FRCrash/Recording/Tools/FRStackCursor.h"

#ifdef __cplusplus
extern "C" {
#endif

// The part of the cursor's context storage this kind uses (other kinds extend it).
typedef struct {
  int skipEntries;
  int backtraceLength;
  const uintptr_t* backtrace;
} FrameEntryBacktraceContext;

// Walks backtrace[skipEntries .. backtraceLength-1]; an address of 0 or 1 ends the walk. The
// list must outlive the cursor. A NULL list is an empty walk.
void frsc_initWithBacktrace(FRStackCursor* cursor, const uintptr_t* backtrace, int backtraceLength,
                            int skipEntries);

#ifdef __cplusplus
}
#endif
