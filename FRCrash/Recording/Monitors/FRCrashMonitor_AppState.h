// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The application-state monitor: crash statistics across launches (time active and in the
// background, launches and sessions since the last crash, whether the last launch crashed),
// kept in memory, saved to a small JSON file at fixed points, and copied into every crash
// context. The crash transition and the save run on the crashing thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_appstate_getAPI(void);

// Transitions. Each does nothing while the monitor is disabled.
void frcrashstate_notifyAppActive(bool isActive);
void frcrashstate_notifyAppInForeground(bool isInForeground);
void frcrashstate_notifyAppTerminate(void);
// Runs on the crashing thread for every reported event: marks this launch as crashed and saves.
void frcrashstate_notifyAppCrash(void);

// The state now (the facade's statistics read it).
const FRCrash_AppState* frcrashstate_currentState(void);

// Writes the across-launch part of a state to a file (pretty-printed JSON). Logs and returns
// false on failure.
bool frcrashstate_saveState(const FRCrash_AppState* state, const char* path);

// Used by frcrashstate_initialize: keeps a copy of the state file's path (paths of 500 bytes and
// more are refused, and nothing is saved then) and sets the state to the one given.
void frcrashstate_resetState(const char* stateFilePath, const FRCrash_AppState* state);

#ifdef __cplusplus
}
#endif
