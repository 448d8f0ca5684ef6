// Crash-time code: async-signal-safe, no allocation, no locks.
// The set of crash monitors as bit flags: the configured set, the active set and the type of a
// captured event all use these values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FRCrashMonitorType;

enum {
  FRCrashMonitorTypeMachException = 0x001,
  FRCrashMonitorTypeSignal = 0x002,
  FRCrashMonitorTypeCPPException = 0x004,
  FRCrashMonitorTypeNSException = 0x008,
  FRCrashMonitorTypeMainThreadDeadlock = 0x010,
  FRCrashMonitorTypeUserReported = 0x020,
  FRCrashMonitorTypeSystem = 0x040,
  FRCrashMonitorTypeApplicationState = 0x080,
  FRCrashMonitorTypeZombie = 0x100,
};

// Removed from any requested set while a debugger traces the process: the debugger wants these
// faults for itself.
#define FRCrashMonitorTypeDebuggerUnsafe                                             \
  ((FRCrashMonitorType)(FRCrashMonitorTypeMachException | FRCrashMonitorTypeSignal | \
                        FRCrashMonitorTypeCPPException | FRCrashMonitorTypeNSException))
// The only monitors kept once a crash was captured where only async-signal-safe code may run.
#define FRCrashMonitorTypeAsyncSafe \
  ((FRCrashMonitorType)(FRCrashMonitorTypeMachException | FRCrashMonitorTypeSignal))
#define FRCrashMonitorTypeAll ((FRCrashMonitorType)0x1FF)
#define FRCrashMonitorTypeAsyncUnsafe \
  ((FRCrashMonitorType)(FRCrashMonitorTypeAll & ~FRCrashMonitorTypeAsyncSafe))
#define FRCrashMonitorTypeNone ((FRCrashMonitorType)0)

#ifdef __cplusplus
}
#endif
