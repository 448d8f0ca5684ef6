// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The system monitor: what a report says about the machine, the operating system, the process
// and the application, gathered once when the monitor is first enabled and copied into every
// crash context, with free and usable memory measured at each event.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

// The monitor's record: the same fields, in the same order, as the context's system
// sub-record. Texts are NULL where the source gives nothing.
typedef struct {
  const char* systemName;
  const char* systemVersion;
  const char* machine;
  const char* model;
  const char* kernelVersion;
  const char* osVersion;
  bool isJailbroken;
  const char* bootTime;
  const char* appStartTime;
  const char* executablePath;
  const char* executableName;
  const char* bundleID;
  const char* bundleName;
  const char* bundleVersion;
  const char* bundleShortVersion;
  const char* appID;
  const char* cpuArchitecture;
  int32_t cpuType;
  int32_t cpuSubType;
  int32_t binaryCPUType;
  int32_t binaryCPUSubType;
  const char* timezone;
  const char* processName;
  int32_t processID;
  int32_t parentProcessID;
  const char* deviceAppHash;
  const char* buildType;
  uint64_t storageSize;
  uint64_t memorySize;
  uint64_t freeMemory;
  uint64_t usableMemory;
} FRCrash_SystemData;

FRCrashMonitorAPI* frcm_system_getAPI(void);

// Gathering the record reads the bundle, files and hashes, and allocates: it is ordinary code
// (FRCrashMonitor_SystemInit) that hands its function in here. The monitor calls it once, when
// it is first enabled, or at once if the monitor is enabled already.
void frcm_system_setInitializer(void (*initialize)(FRCrash_SystemData* data));

// Free and usable memory in bytes now (0 when they cannot be read).
uint64_t frcm_system_freeMemory(void);
uint64_t frcm_system_usableMemory(void);

#ifdef __cplusplus
}
#endif
