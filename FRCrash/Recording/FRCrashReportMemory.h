// Crash-time code: async-signal-safe, no allocation, no locks.
//
// Memory objects: what lies at an address that a report mentions (a register, a stack word, an
// address in an exception's reason), written as a small JSON object through the report writer's
// table. An object of the object runtime is described with its class and some contents, a class,
// a block, a polymorphic C++ object with its (mangled) type name, a NUL-terminated string, a freed
// object the zombie monitor remembers, or nothing useful ("unknown"). Memory is read only through
// the safe copy; every buffer is on the stack.
//
// Members of a memory object, in this order: "address"; "last_deallocated_obj" (the zombie
// monitor's class name for the address); "type" ("objc_object", "objc_block", "objc_class",
// "cpp_object", "string", "null_pointer" or "unknown"); "class"; then by type "value",
// "first_object" or "ivars". One top-level description is held to a budget of 15 (each memory
// object takes 1, an "ivars" object 1 more and 1 per variable), so that an object graph cannot
// grow the report without bound.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/FRCrashReport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRCRMEM_BUDGET 15
// The copy of a runtime string's contents, with its terminator.
#define FRCRMEM_STRING_BUFFER_SIZE 200
// The bytes read at an address to test for a plain NUL-terminated string.
#define FRCRMEM_PLAIN_STRING_TEST_SIZE 500
// Instance variables described per object.
#define FRCRMEM_MAX_IVARS 10
// The longest C++ type name taken, with its terminator.
#define FRCRMEM_CPP_NAME_BUFFER_SIZE 256

// Writes a memory object for the address under `name`, whatever lies there (0 is "null_pointer").
void frcrmem_writeMemoryObject(const FRCrashReportWriter* writer, const char* name,
                               uintptr_t address);

// Writes a memory object for the address only if it is notable: non-zero, not a tagged pointer
// without a known class, and either remembered by the zombie monitor or an object, class or block
// of the object runtime, a polymorphic C++ object, or a plain string.
void frcrmem_writeIfNotable(const FRCrashReportWriter* writer, const char* name, uintptr_t address);

#ifdef __cplusplus
}
#endif
