// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The system monitor: what a report says about the machine, the operating system, the process
// and the application, gathered once when the monitor is first enabled and copied into every
// crash context, with free and usable memory measured at each event.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_system_getAPI(void);

// Gathering the record reads the bundle, files and hashes, and allocates: it is ordinary code
// (FRCrashMonitor_SystemInit) that hands its function in here. The monitor calls it once, when
// it is first enabled, or at once if the monitor is enabled already.
void frcm_system_setInitializer(void (*initialize)(FRCrash_SystemData* data));

// Free and usable memory in bytes now (0 when they cannot be read).
uint64_t frcm_system_freeMemory(void);
uint64_t frcm_system_usableMemory(void);

#ifdef __cplusplus
}
#endif
