// Crash-time code: async-signal-safe, no allocation, no locks.
// Memory reads that fail instead of faulting, for looking at a crashed process. While the mapping
// snapshot is held (FRUnwindMappings.h) a range inside anonymous mappings is copied directly,
// without a system call; anything else goes through the kernel, which answers a failure.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when all byteCount bytes were copied.
bool frmem_copySafely(const void* src, void* dst, int byteCount);
// Copies as much as possible from the start; answers the number of bytes copied.
int frmem_copyMaxPossible(const void* src, void* dst, int byteCount);
// True when the whole range can be read.
bool frmem_isMemoryReadable(const void* memory, int byteCount);
// The number of readable bytes from the start, at most tryByteCount.
int frmem_maxReadableBytes(const void* memory, int tryByteCount);

#ifdef __cplusplus
}
#endif
