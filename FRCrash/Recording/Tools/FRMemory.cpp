// Memory reads that fail instead of faulting. Crash-time code.
#include "FRCrash/Recording/Tools/FRMemory.h"

#include <stdint.h>

#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
#include "platform/mach/Mach.h"

namespace {

constexpr int kChunkSize = 10240;
// Shared scratch space for readability probes; only the crash-handling thread uses it.
char g_scratch[kChunkSize];

bool copyPiece(const char* src, char* dst, int byteCount) {
  vm_size_t copied = 0;
  kern_return_t kr = vm_read_overwrite(mach_task_self(), vm_address_t(uintptr_t(src)),
                                       vm_size_t(byteCount), vm_address_t(uintptr_t(dst)), &copied);
  return kr == KERN_SUCCESS && copied > 0;
}

// Whether a plain read of the whole range cannot fault: it lies in anonymous mappings of the
// snapshot taken while every other thread is stopped (FRUnwindMappings.h).
bool directlyReadable(const void* src, int byteCount) {
  return frunwind_isDirectlyReadable(uintptr_t(src), size_t(byteCount));
}

// Copies a range known to be readable. Every load is volatile, of exactly the bytes asked for: the
// compiler may neither widen a load past the range nor turn the loop into a call to memcpy, which
// a sanitizer build would check against its own idea of which objects are alive (a crashed
// process's memory is read whatever state it is in). Not instrumented for the same reason.
__attribute__((no_sanitize("address", "undefined"))) void copyDirectly(const char* src, char* dst,
                                                                       int byteCount) {
  const volatile unsigned char* from = reinterpret_cast<const volatile unsigned char*>(src);
  unsigned char* to = reinterpret_cast<unsigned char*>(dst);
  int i = 0;
  for (; i < byteCount && (uintptr_t(from + i) & 7) != 0; i++) to[i] = from[i];
  for (; byteCount - i >= 8; i += 8) {
    uint64_t word = *reinterpret_cast<const volatile uint64_t*>(from + i);
    __builtin_memcpy(to + i, &word, 8);
  }
  for (; i < byteCount; i++) to[i] = from[i];
}

// Copies as much as possible from the start: whole remaining range first, halving on failure.
int copyMax(const char* src, char* dst, int byteCount) {
  int copied = 0;
  int attempt = byteCount;
  while (copied < byteCount) {
    int remaining = byteCount - copied;
    if (attempt > remaining) attempt = remaining;
    if (copyPiece(src + copied, dst + copied, attempt)) {
      copied += attempt;
      // Go on with the rest, halving towards the end.
      attempt = (byteCount - copied + 1) / 2;
      if (attempt < 1) attempt = 1;
    } else {
      if (attempt < 2) break;
      attempt /= 2;
    }
  }
  return copied;
}

}  // namespace

extern "C" {

bool frmem_copySafely(const void* src, void* dst, int byteCount) {
  if (byteCount <= 0) return false;
  if (directlyReadable(src, byteCount)) {
    copyDirectly(static_cast<const char*>(src), static_cast<char*>(dst), byteCount);
    return true;
  }
  return copyPiece(static_cast<const char*>(src), static_cast<char*>(dst), byteCount);
}

int frmem_copyMaxPossible(const void* src, void* dst, int byteCount) {
  if (byteCount <= 0) return 0;
  const char* from = static_cast<const char*>(src);
  char* to = static_cast<char*>(dst);
  if (directlyReadable(src, byteCount)) {
    copyDirectly(from, to, byteCount);
    return byteCount;
  }
  if (!copyPiece(from, to, 1)) return 0;
  return copyMax(from, to, byteCount);
}

bool frmem_isMemoryReadable(const void* memory, int byteCount) {
  if (byteCount > 0 && directlyReadable(memory, byteCount)) return true;
  const char* p = static_cast<const char*>(memory);
  while (byteCount > 0) {
    int chunk = byteCount > kChunkSize ? kChunkSize : byteCount;
    if (!copyPiece(p, g_scratch, chunk)) return false;
    p += chunk;
    byteCount -= chunk;
  }
  return true;
}

int frmem_maxReadableBytes(const void* memory, int tryByteCount) {
  if (tryByteCount > 0 && directlyReadable(memory, tryByteCount)) return tryByteCount;
  const char* p = static_cast<const char*>(memory);
  int readable = 0;
  while (readable < tryByteCount) {
    int chunk = tryByteCount - readable > kChunkSize ? kChunkSize : tryByteCount - readable;
    if (copyPiece(p + readable, g_scratch, chunk)) {
      readable += chunk;
      continue;
    }
    // Inside the first chunk that is not wholly readable, search by halving.
    if (!copyPiece(p + readable, g_scratch, 1)) break;
    readable += copyMax(p + readable, g_scratch, chunk);
    break;
  }
  return readable;
}

}  // extern "C"
