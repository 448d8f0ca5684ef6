// Crash-time code: async-signal-safe, no allocation, no locks.
// A stack cursor that walks a thread's stack from its machine context: first the instruction
// address, then the return address of every caller, found by the call frame information of each
// image and by the frame-pointer chain where there is none. A frame that does not lie strictly
// closer to the stack's base, or that leaves the thread's stack, ends the walk. A first address
// outside any code (a call through a null pointer) is still the first entry, and the walk goes on
// from the return address the call left at the top of the stack.
#pragma once

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor.h"

#ifdef __cplusplus
extern "C" {
#endif

void frsc_initWithMachineContext(FRStackCursor* cursor, int maxStackDepth,
                                 const FRMachineContext* machineContext);
// The same walk by the frame-pointer chain alone, without the call frame information: for
// measuring one against the other.
void frsc_initWithMachineContextFramePointers(FRStackCursor* cursor, int maxStackDepth,
                                              const FRMachineContext* machineContext);

#ifdef __cplusplus
}
#endif
