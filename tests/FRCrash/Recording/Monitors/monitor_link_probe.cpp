// Links only the public crash library and enables every monitor: each monitor of the registry's
// table must be present and answer enabled. Exit status 0 when all are there.
#include <stdio.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

int main() {
  FRCrashMonitorType registered = frcm_getRegisteredMonitors();
  frcm_setActiveMonitors(FRCrashMonitorTypeAll);
  FRCrashMonitorType active = frcm_getActiveMonitors();
  frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  printf("registered 0x%03x, enabled 0x%03x\n", registered, active);
  if (registered == FRCrashMonitorTypeNone || active != registered) {
    printf("monitors missing from the program: 0x%03x\n", registered & ~active);
    return 1;
  }
  return 0;
}
