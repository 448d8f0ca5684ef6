// Crash-time code: async-signal-safe, no allocation, no locks.
// Which image and symbol an address belongs to, and the records of the loaded images, read
// without the run-time linker's locks.
#pragma once

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uintptr_t address;   // the image's header in memory
  uint64_t vmAddress;  // link-time address of its code segment (see dyld_image_text_segment)
  uint64_t size;       // size of its code segment
  const char* name;
  const uint8_t* uuid;  // 16 bytes (the build-id's first 16, zero-padded), NULL without build-id
  int cpuType;
  int cpuSubType;
  uint64_t majorVersion;
  uint64_t minorVersion;
  uint64_t revisionVersion;
} FRBinaryImage;

uint32_t frdl_imageCount(void);
// Index of the first image whose name equals (exactMatch) or contains imageName, or -1.
uint32_t frdl_imageNamed(const char* imageName, bool exactMatch);
// The 16 UUID bytes of the named image, or NULL.
const uint8_t* frdl_imageUUID(const char* imageName, bool exactMatch);
// Fills info (dli_fname, dli_fbase, dli_sname, dli_saddr) for the image holding address. True
// once the image is found, even when no symbol is; false when no image holds the address.
bool frdl_dladdr(uintptr_t address, Dl_info* info);
// Between these, frdl_dladdr keeps its answers: for the thread that has every other thread
// stopped (the images cannot change then), so that a report's many frames at the same addresses
// cost one search each.
void frdl_beginCachedLookups(void);
void frdl_endCachedLookups(void);
bool frdl_getBinaryImage(int index, FRBinaryImage* buffer);
// The text after the last "/" (the whole text when there is none).
const char* frdl_lastPathEntry(const char* path);

#ifdef __cplusplus
}
#endif
