// Crash-time code: async-signal-safe, no allocation, no locks.
// The zombie monitor: remembers the class of each recently freed object of the object runtime,
// by address, so that a report can name the class of a dangling pointer, and the address, name
// and reason of the last freed NSException, which it adds to every crash context.
//
// Enabling it allocates its table and hooks "dealloc" of the root classes (and of NSException);
// both stay for the rest of the process: disabling leaves the monitor enabled.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Slots of the table: an address's slot is (address >> 7) & FRZOMBIE_HASH_MASK, and a slot
// remembers only the latest object freed into it.
#define FRZOMBIE_SLOT_COUNT 0x8000
#define FRZOMBIE_HASH_MASK 0x7FFF
// Buffers of the last freed NSException's texts, terminator included.
#define FRZOMBIE_EXCEPTION_NAME_SIZE 100
#define FRZOMBIE_EXCEPTION_REASON_SIZE 900

// The class name recorded for a freed object at exactly this address, or NULL (no object freed
// there lately, a null address, or the monitor was never enabled). One probe of a fixed table;
// never answers the name of another address, even while other threads free objects.
// Safe to call from a signal handler.
const char* frzombie_className(uintptr_t address);

#ifdef __cplusplus
}
#endif
