// Crash-time code: async-signal-safe, no allocation, no locks.
// The process's memory mappings as the unwinder and the stack cursors need them: the stack that
// holds a stack pointer, whether an address may be executed. Read from /proc/self/maps into a stack
// buffer, or, while the environment is stopped, from a snapshot taken once for the whole report.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The bounds of the readable-writable mapping that holds address (for a stack pointer: the
// thread's stack), from /proc/self/maps read into a stack buffer. False when none holds it.
bool frunwind_stackRegion(uintptr_t address, uintptr_t* low, uintptr_t* high);

// Takes the process's mappings into a fixed table that the two look-ups above and below answer
// from until released: one read of /proc/self/maps for a whole report instead of one per walk.
// Called by the thread that has every other thread stopped, so the mappings hold still; a process
// with more mappings than the table holds goes on reading the maps per look-up. While the snapshot
// is held the unwinder also keeps the pages and rows it reads (FRUnwindReader.h).
void frunwind_snapshotMappings(void);
void frunwind_releaseMappings(void);

// Whether the whole range lies in mappings of the snapshot that a plain read cannot fault on:
// readable, private and anonymous ([heap], [stack], unnamed or [anon:...]). False without a
// snapshot, and after frunwind_forbidDirectReads: the safe copies (FRMemory.h) then take the
// system call. Holds only because the mappings hold still while the snapshot is held.
bool frunwind_isDirectlyReadable(uintptr_t address, size_t length);
// Until the release, answers every range as not directly readable: for a snapshot taken while
// some thread that could unmap memory still runs.
void frunwind_forbidDirectReads(void);

// Whether a mapping that may be executed holds address, from /proc/self/maps: 1 yes, 0 no, -1
// when the maps cannot be read.
int frunwind_isExecutable(uintptr_t address);

#ifdef __cplusplus
}
#endif
