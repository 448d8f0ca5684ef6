// Crash-time code: async-signal-safe, no allocation, no locks.
// Whether a debugger traces the process (stack buffer, system calls only).
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool frdebug_isBeingTraced(void);

#ifdef __cplusplus
}
#endif
