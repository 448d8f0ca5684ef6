// Crash-time code: async-signal-safe, no allocation, no locks.
// The signal monitor: handlers for the fatal signals, run on an alternate stack, that report the
// signal and then let it go on to the handlers that were installed before; and the
// signal name tables of the reports.
#pragma once

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_signal_getAPI(void);

// The fatal signals, in installation order (8).
const int* frsignal_fatalSignals(void);
int frsignal_numFatalSignals(void);

// Where the C library keeps the text it prints just before it aborts: the address of a pointer
// variable that points at {uint32 size of the whole block; char text[], NUL-terminated}, or NULL
// when the C library keeps none (FRCrashMonitor_SignalInit finds it at install). A SIGABRT this
// process raised itself then has that text as its reason: a failed assertion with its file, line
// and function, a heap check ("free(): double free detected in tcache 2"), a fortify check. The
// text is read at crash time through the safe memory copy, never by following the pointer.
void frsignal_setAbortMessageVariable(const void* variable);

// Name of a fatal signal ("SIGSEGV"), or null for a signal outside the table.
const char* frsignal_signalName(int signal);
// Name of a signal's code ("SEGV_MAPERR"), or null when the signal or the code has none.
const char* frsignal_signalCodeName(int signal, int code);

#ifdef __cplusplus
}
#endif
