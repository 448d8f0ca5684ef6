// Crash-time code: see FRCrashMonitor_System.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"

#include <errno.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "platform/mach/Mach.h"

namespace {

// These flags are read and written with atomics because crash-time callers may test them from any
// thread. g_isInitialized is set once the initializer has run, so the record is gathered at most
// once per process.
bool g_isEnabled = false;
bool g_isInitialized = false;
FRCrash_SystemData g_systemData;
void (*g_initialize)(FRCrash_SystemData* data) = nullptr;

// The initializer runs only when the monitor is enabled and an initializer has been handed in.
// Whichever of setEnabled and frcm_system_setInitializer comes second triggers it, so either order
// works.
void initializeIfReady() {
  if (__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE) && !g_isInitialized &&
      g_initialize != nullptr) {
    g_initialize(&g_systemData);
    g_isInitialized = true;
  }
}

void setEnabled(bool isEnabled) {
  if (isEnabled == __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  __atomic_store_n(&g_isEnabled, isEnabled, __ATOMIC_RELEASE);
  // Disabling keeps the data: it is gathered once per process.
  initializeIfReady();
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

void addContextualInfoToEvent(FRCrash_MonitorContext* eventContext) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  FRCrash_SystemData& s = eventContext->System;
  // The copy keeps the text pointers of the gathered record, so nothing is allocated here. The
  // memory fields, left 0 in that record, are measured afresh for each event.
  s = g_systemData;
  s.model = nullptr;
  s.freeMemory = frcm_system_freeMemory();
  s.usableMemory = frcm_system_usableMemory();
}

FRCrashMonitorAPI g_api = {setEnabled, isEnabled, addContextualInfoToEvent};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_system_getAPI(void) {
  return &g_api;
}

void frcm_system_setInitializer(void (*initialize)(FRCrash_SystemData* data)) {
  g_initialize = initialize;
  initializeIfReady();
}

// The memory statistics come from sysinfo and /proc/meminfo, read into stack buffers.
uint64_t frcm_system_freeMemory(void) {
  uint64_t freeBytes = 0;
  // mach_memory_info fills only the outputs that are not null. On failure the errno text is logged
  // and 0 is returned.
  if (!mach_memory_info(nullptr, &freeBytes, nullptr)) {
    FRLOG_ERROR("host_statistics: %s", frfmt_errorText(errno));
    return 0;
  }
  return freeBytes;
}

uint64_t frcm_system_usableMemory(void) {
  uint64_t usable = 0;
  if (!mach_memory_info(nullptr, nullptr, &usable)) {
    FRLOG_ERROR("host_statistics: %s", frfmt_errorText(errno));
    return 0;
  }
  return usable;
}

}  // extern "C"
