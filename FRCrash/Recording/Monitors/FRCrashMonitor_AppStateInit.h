// Loading the application state at start-up: ordinary code (the file is read into an allocated
// buffer). The crash-time half, with the transitions and the save, is FRCrashMonitor_AppState.
#pragma once

#include <stdbool.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"

#ifdef __cplusplus
extern "C" {
#endif

// Keeps a copy of the state file's path, clears the whole state and loads the file's
// across-launch values (a missing file is a first launch). The crash facade's install calls it
// with <base>/Data/CrashState.json before it enables the monitors.
void frcrashstate_initialize(const char* stateFilePath);

// Reads a state file's values into state. False without a message when the file cannot be
// opened; false with a logged error when it cannot be read or decoded (values decoded before the
// error stay in state).
bool frcrashstate_loadState(FRCrash_AppState* state, const char* path);

#ifdef __cplusplus
}
#endif
