// Finds the C library's abort message for the signal monitor. See FRCrashMonitor_SignalInit.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SignalInit.h"

#include <dlfcn.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"

extern "C" void frcm_signal_prepare(void) {
  // glibc exports it only under its private version: asked for by name and version first, by name
  // alone for a C library that exports it unversioned.
  void* variable = dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE");
  if (variable == nullptr) variable = dlsym(RTLD_DEFAULT, "__abort_msg");
  frsignal_setAbortMessageVariable(variable);
}
