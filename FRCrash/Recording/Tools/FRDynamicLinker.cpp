// Image and symbol lookup over the linker's image list, without its locks. Crash-time code.
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"

#include <string.h>

#include "platform/dyld/Dyld.h"

namespace {

// A build-id shorter than 16 bytes is zero-padded here (overwritten by the next such lookup).
uint8_t g_paddedUUID[16];

const uint8_t* uuidOf(const dyld_image_info_t* image) {
  size_t length = 0;
  const uint8_t* id = dyld_image_build_id(image, &length);
  if (id == nullptr || length == 0) return nullptr;
  if (length >= 16) return id;
  memset(g_paddedUUID, 0, sizeof g_paddedUUID);
  memcpy(g_paddedUUID, id, length);
  return g_paddedUUID;
}

// Symbol look-ups kept while the environment is stopped (the images cannot change then): a report
// names the same few addresses in thread after thread, and each search goes through a whole
// symbol table. Only the thread that stopped the environment fills or reads it.
struct CachedLookup {
  uintptr_t address;
  uint32_t generation;  // 0: empty
  bool found;
  Dl_info info;
};
constexpr int kCachedLookups = 512;
CachedLookup g_lookups[kCachedLookups];
uint32_t g_lookupsGeneration = 0;  // the current generation while caching, else 0
uint32_t g_lastLookupsGeneration = 0;

bool lookUp(uintptr_t address, Dl_info* info) {
  info->dli_fname = nullptr;
  info->dli_fbase = nullptr;
  info->dli_sname = nullptr;
  info->dli_saddr = nullptr;
  uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; i++) {
    dyld_image_info_t image;
    if (!dyld_get_image_info(i, &image) || !dyld_image_contains_address(&image, address)) {
      continue;
    }
    info->dli_fname = image.name;
    info->dli_fbase = const_cast<dyld_image_header_t*>(image.header);
    const char* name = nullptr;
    uintptr_t symbolAddress = 0;
    if (dyld_nearest_symbol(&image, address, &name, &symbolAddress)) {
      info->dli_sname = (name != nullptr && name[0] != '\0') ? name : nullptr;
      info->dli_saddr = reinterpret_cast<void*>(symbolAddress);
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void frdl_beginCachedLookups(void) {
  uint32_t generation = ++g_lastLookupsGeneration;
  if (generation == 0) generation = ++g_lastLookupsGeneration;
  __atomic_store_n(&g_lookupsGeneration, generation, __ATOMIC_RELEASE);
}

void frdl_endCachedLookups(void) {
  __atomic_store_n(&g_lookupsGeneration, 0u, __ATOMIC_RELEASE);
}

uint32_t frdl_imageCount(void) {
  return _dyld_image_count();
}

uint32_t frdl_imageNamed(const char* imageName, bool exactMatch) {
  if (imageName == nullptr) return UINT32_MAX;
  uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; i++) {
    const char* name = _dyld_get_image_name(i);
    if (name == nullptr) continue;
    if (exactMatch ? strcmp(name, imageName) == 0 : strstr(name, imageName) != nullptr) {
      return i;
    }
  }
  return UINT32_MAX;
}

const uint8_t* frdl_imageUUID(const char* imageName, bool exactMatch) {
  uint32_t index = frdl_imageNamed(imageName, exactMatch);
  dyld_image_info_t image;
  if (index == UINT32_MAX || !dyld_get_image_info(index, &image)) return nullptr;
  return uuidOf(&image);
}

bool frdl_dladdr(uintptr_t address, Dl_info* info) {
  uint32_t generation = __atomic_load_n(&g_lookupsGeneration, __ATOMIC_ACQUIRE);
  if (generation == 0) return lookUp(address, info);
  CachedLookup& slot = g_lookups[(address ^ (address >> 11)) % kCachedLookups];
  if (slot.generation != generation || slot.address != address) {
    slot.found = lookUp(address, &slot.info);
    slot.address = address;
    slot.generation = generation;
  }
  *info = slot.info;
  return slot.found;
}

bool frdl_getBinaryImage(int index, FRBinaryImage* buffer) {
  dyld_image_info_t image;
  if (index < 0 || !dyld_get_image_info(uint32_t(index), &image)) return false;
  if (!dyld_is_valid_header(image.header)) return false;
  uint64_t vmAddress = 0;
  uint64_t size = 0;
  dyld_image_text_segment(&image, &vmAddress, &size);
  buffer->address = reinterpret_cast<uintptr_t>(image.header);
  buffer->vmAddress = vmAddress;
  buffer->size = size;
  buffer->name = image.name;
  buffer->uuid = uuidOf(&image);
  buffer->cpuType = DYLD_CPU_TYPE_X86_64;
  buffer->cpuSubType = DYLD_CPU_SUBTYPE_X86_64_ALL;
  buffer->majorVersion = 0;
  buffer->minorVersion = 0;
  buffer->revisionVersion = 0;
  return true;
}

const char* frdl_lastPathEntry(const char* path) {
  if (path == nullptr) return nullptr;
  const char* last = strrchr(path, '/');
  return last != nullptr ? last + 1 : path;
}

}  // extern "C"
