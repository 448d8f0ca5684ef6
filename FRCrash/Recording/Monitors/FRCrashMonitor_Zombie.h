// Crash-time code: async-signal-safe, no allocation, no locks.
// The zombie monitor: remembers the class of each recently freed object of the object runtime,
// by address, so that a report can name the class of a dangling pointer.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

// The class name recorded for a freed object at exactly this address, or NULL (no object freed
// there lately, a null address, or the monitor was never enabled). One probe of a fixed table.
const char* frzombie_className(uintptr_t address);

#ifdef __cplusplus
}
#endif
