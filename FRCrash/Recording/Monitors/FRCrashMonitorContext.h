// Crash-time code: async-signal-safe, no allocation, no locks.
// The crash context record: what a capturing monitor knows about an event, completed by the
// registry with every enabled monitor's contextual data and handed to the event callback (the
// report writer). Texts belong to whoever filled them and stay valid until frcm_handleException
// returns; the record never owns memory, so it can live in static storage of crash-time code.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorType.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FRMachineContext;
struct FRStackCursor;

// The application-state monitor's statistics, copied whole into every context.
typedef struct {
  // Since the last crash (across launches).
  double activeDurationSinceLastCrash;
  double backgroundDurationSinceLastCrash;
  int32_t launchesSinceLastCrash;
  int32_t sessionsSinceLastCrash;
  // Since this launch.
  double activeDurationSinceLaunch;
  double backgroundDurationSinceLaunch;
  int32_t sessionsSinceLaunch;
  // The previous launch ended in a crash (as loaded from the file).
  bool crashedLastLaunch;
  // A crash was reported in this launch.
  bool crashedThisLaunch;
  // Seconds since the epoch of the last transition that starts a duration.
  double appStateTransitionTime;
  bool applicationIsActive;
  bool applicationIsInForeground;
} FRCrash_AppState;

// The system monitor's record, gathered once and copied whole into every context. Texts are
// NULL where the source gives nothing.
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

typedef struct FRCrash_MonitorContext {
  const char* eventID;
  bool requiresAsyncSafety;
  // Selects the recrash report: the crash happened while a crash was being handled.
  bool crashedDuringCrashHandling;
  bool registersAreValid;
  struct FRMachineContext* offendingMachineContext;
  uint64_t faultAddress;
  FRCrashMonitorType crashType;
  const char* exceptionName;
  const char* crashReason;
  struct FRStackCursor* stackCursor;

  struct {
    int32_t type;
    int64_t code;
    int64_t subcode;
  } mach;

  struct {
    const char* name;
  } NSException;

  struct {
    const char* name;
  } CPPException;

  struct {
    const void* userContext;
    int32_t signum;
    int32_t sigcode;
  } signal;

  struct {
    const char* name;
    const char* language;
    const char* lineOfCode;
    const char* customStackTrace;
    // The process ends after the report (terminateProgram); false for an error it goes on after.
    bool terminateProgram;
  } userException;

  FRCrash_AppState AppState;

  FRCrash_SystemData System;

  struct {
    uint64_t address;
    const char* name;
    const char* reason;
  } ZombieException;

  const char* consoleLogPath;
} FRCrash_MonitorContext;

#ifdef __cplusplus
}
#endif
