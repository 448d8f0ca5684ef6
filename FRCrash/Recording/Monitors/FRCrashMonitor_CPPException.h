// The C++-exception monitor: reports an exception that reaches the terminate handler, with the
// stack of the place it was thrown from and a description of the thrown value.
//
// Not crash-time code, and kept out of the crash-time library on purpose: the terminate handler
// runs on the failing thread outside any signal handler, and it must call the C++ runtime (the
// current exception's type, a re-throw to read what() or the value). The throw hook runs on every
// throw at ordinary time. Both allocate nothing themselves and take no locks.
#pragma once

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

FRCrashMonitorAPI* frcm_cppexception_getAPI(void);

#ifdef __cplusplus
}
#endif
