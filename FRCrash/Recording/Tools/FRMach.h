// Crash-time code: async-signal-safe, no allocation, no locks.
// Names of exceptions and kernel return codes. (The mapping between signals and
// exceptions belongs to the monitors: FRCrashMonitor_MachException.h.)
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// "EXC_BAD_ACCESS" .. "EXC_CRASH" for 1..10; NULL otherwise.
const char* frmach_exceptionName(int64_t exceptionType);
// "KERN_SUCCESS" .. "KERN_CODESIGN_ERROR" for 0..50; NULL otherwise.
const char* frmach_kernelReturnCodeName(int64_t returnCode);

#ifdef __cplusplus
}
#endif
