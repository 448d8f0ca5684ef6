// Crash-time code: async-signal-safe, no allocation, no locks.
// A stack cursor that walks a thread's frame-pointer chain from its machine context: first the
// instruction address, then the return address of every frame record.
#pragma once

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor.h"

#ifdef __cplusplus
extern "C" {
#endif

void frsc_initWithMachineContext(FRStackCursor* cursor, int maxStackDepth,
                                 const FRMachineContext* machineContext);

#ifdef __cplusplus
}
#endif
