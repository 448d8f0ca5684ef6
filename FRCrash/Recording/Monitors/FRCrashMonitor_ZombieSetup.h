// Set-up of the zombie monitor: finding NSException's layout and replacing "dealloc"
// implementations through the object runtime. Not crash-time code (the runtime allocates and
// locks); it runs once, when the monitor is first enabled. Its unit is kept apart from the
// monitor's so that the crash-time rules check the hooks and the lookup without exemptions.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A "dealloc" implementation: (object, selector).
typedef void (*FRZombieDeallocIMP)(void* object, const void* selector);

typedef struct {
  uintptr_t exceptionClass;  // 0 when the runtime has no NSException
  int32_t nameOffset;        // where "name" and "reason" sit in an instance; -1 when missing
  int32_t reasonOffset;
  // NSException has a "dealloc" of its own (it releases its texts before the root's runs).
  bool hasOwnDealloc;
} FRZombieExceptionLayout;

void frzombie_describeExceptionClass(FRZombieExceptionLayout* layout);

// Replaces the implementation of "dealloc" that instances of the class run with hook. The
// replaced implementation is written to *original before the hook is in place, so a hook that
// runs at once already finds it. False when the class or its "dealloc" does not exist.
bool frzombie_replaceDealloc(const char* className, FRZombieDeallocIMP hook,
                             FRZombieDeallocIMP* original);

#ifdef __cplusplus
}
#endif
