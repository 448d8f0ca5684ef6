// Crash-time code: async-signal-safe, no allocation, no locks.
// The monitor registry: switches the nine crash monitors on and off as one set, completes the
// crash context of a captured event with every enabled monitor's contextual data, hands it to the
// one event callback, and notices a crash that happens while a crash is being handled.
#pragma once

#include <stdbool.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitorType.h"

#ifdef __cplusplus
extern "C" {
#endif

// A monitor's operations; any entry may be null.
typedef struct {
  void (*setEnabled)(bool isEnabled);
  bool (*isEnabled)(void);
  void (*addContextualInfoToEvent)(FRCrash_MonitorContext* eventContext);
} FRCrashMonitorAPI;

// Each monitor unit defines its accessor. The registry's table refers to the accessors of the
// monitors that exist strongly, so every program that links the registry has all of them.
FRCrashMonitorAPI* frcm_machexception_getAPI(void);
FRCrashMonitorAPI* frcm_signal_getAPI(void);
FRCrashMonitorAPI* frcm_nsexception_getAPI(void);
FRCrashMonitorAPI* frcm_deadlock_getAPI(void);
FRCrashMonitorAPI* frcm_zombie_getAPI(void);
FRCrashMonitorAPI* frcm_cppexception_getAPI(void);
FRCrashMonitorAPI* frcm_user_getAPI(void);
FRCrashMonitorAPI* frcm_system_getAPI(void);
FRCrashMonitorAPI* frcm_appstate_getAPI(void);

// The monitors of the registry's table: what frcm_setActiveMonitors can enable.
FRCrashMonitorType frcm_getRegisteredMonitors(void);

// The function that receives each completed context (the crash facade's report writing).
void frcm_setEventCallback(void (*onEvent)(FRCrash_MonitorContext* monitorContext));

// Enables exactly the monitors of the set that are allowed now (no debugger-unsafe ones under a
// debugger, only async-safe ones after an async-safe capture) and disables all others.
void frcm_setActiveMonitors(FRCrashMonitorType monitorTypes);

// The set whose monitors answered enabled at the last frcm_setActiveMonitors.
FRCrashMonitorType frcm_getActiveMonitors(void);

// Called first by a capturing monitor that is about to report a fatal event. Returns true when
// this is a crash inside the crash handler (every monitor is then uninstalled at once).
bool frcm_notifyFatalExceptionCaptured(bool isAsyncSafeEnvironment);

// Completes the context and hands it to the event callback; after a fatal event every monitor is
// uninstalled, so that the previous handlers of the process see the crash next.
void frcm_handleException(FRCrash_MonitorContext* context);

// Length of an event identifier buffer: 36 characters and the terminator.
#define FRCRASH_EVENT_ID_BUFFER_LENGTH 37

// Writes a new random event identifier ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex)
// into a buffer of FRCRASH_EVENT_ID_BUFFER_LENGTH bytes. Async-signal-safe.
void frcm_generateEventID(char* buffer);

#ifdef __cplusplus
}
#endif
