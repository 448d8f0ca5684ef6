// The NSException monitor: reports an NSException that nothing caught, through the object
// runtime's uncaught-exception handler, with the exception's own return addresses as the trace.
//
// Not crash-time code, and kept out of the crash-time library on purpose, as the C++-exception
// monitor is: its handler runs on the failing thread from the runtime's terminate handler, outside
// any signal handler, and it asks the object runtime for the exception's name, reason and return
// addresses, copying them into memory it allocates.
#pragma once

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_nsexception_getAPI(void);

#ifdef __cplusplus
}
#endif
