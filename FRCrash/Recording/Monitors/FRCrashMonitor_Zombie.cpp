#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"

// Until the deallocation hook is installed nothing is recorded: every lookup answers none.
const char* frzombie_className(uintptr_t address) {
  (void)address;
  return nullptr;
}
