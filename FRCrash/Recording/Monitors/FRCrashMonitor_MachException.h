// Crash-time code: async-signal-safe, no allocation, no locks.
// The exception-port monitor: takes over the task's exception ports and reports hardware faults
// from a dedicated handler thread before they become signals; then answers that it did not handle
// them, so that they go on to the previous handlers.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_machexception_getAPI(void);

// The body of the two exception handler threads (userData is the thread's name, which tells
// which of the two it is). Started by frcm_machexception_startHandlerThread
// (FRCrashMonitor_MachExceptionSetup.h) when the monitor is enabled.
void* frcm_machexception_handleExceptions(void* userData);

// The exception a signal stands for (0 when none); fills the Mach type of signal events.
int frmach_machExceptionForSignal(int signal);
// The signal an exception with its first code stands for (0 when none).
int frmach_signalForMachException(int exception, int64_t code);

#ifdef __cplusplus
}
#endif
