// The image list and symbol lookup, read straight from the run-time linker's list and the
// images' own ELF structures. Crash-safe: no allocation, no locks, no calls into the linker.
#include "platform/dyld/Dyld.h"

#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

char g_executablePath[4096];
bool g_executablePathRead = false;

const char* executablePath() {
  if (!g_executablePathRead) {
    ssize_t n = readlink("/proc/self/exe", g_executablePath, sizeof g_executablePath - 1);
    g_executablePath[n > 0 ? n : 0] = '\0';
    g_executablePathRead = true;
  }
  return g_executablePath;
}

// Read the path early, while the process is healthy.
__attribute__((constructor)) void readExecutablePathAtLoad() {
  executablePath();
}

const struct link_map* mapAt(uint32_t index) {
  const struct link_map* map = _r_debug.r_map;
  for (uint32_t i = 0; map != nullptr && i < index; i++) map = map->l_next;
  return map;
}

// The main executable's header, found through the program headers the kernel reported.
const dyld_image_header_t* executableHeader(intptr_t* slide) {
  const ElfW(Phdr)* phdrs = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  size_t count = getauxval(AT_PHNUM);
  if (phdrs == nullptr) return nullptr;
  intptr_t bias = 0;
  bool haveBias = false;
  for (size_t i = 0; i < count; i++) {
    if (phdrs[i].p_type == PT_PHDR) {
      bias = reinterpret_cast<intptr_t>(phdrs) - intptr_t(phdrs[i].p_vaddr);
      haveBias = true;
    }
  }
  const struct link_map* map = _r_debug.r_map;
  if (!haveBias && map != nullptr) bias = intptr_t(map->l_addr);
  for (size_t i = 0; i < count; i++) {
    if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_offset == 0) {
      *slide = bias;
      return reinterpret_cast<const dyld_image_header_t*>(bias + intptr_t(phdrs[i].p_vaddr));
    }
  }
  return nullptr;
}

const ElfW(Phdr) * programHeaders(const dyld_image_header_t* header) {
  return reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(header) +
                                             header->e_phoff);
}

// Dynamic-section pointers are relocated in place by the linker for most images, but not for
// read-only dynamic sections (the vDSO): an address below the image is still a link-time one.
uintptr_t dynamicPointer(const dyld_image_info_t* image, ElfW(Addr) value) {
  uintptr_t base = reinterpret_cast<uintptr_t>(image->header);
  if (value < base) return value + uintptr_t(image->slide);
  return value;
}

struct SymbolTables {
  const ElfW(Sym) * symbols;
  const char* strings;
  uint32_t count;
};

uint32_t gnuHashCount(const uint32_t* table) {
  uint32_t bucketCount = table[0];
  uint32_t symbolOffset = table[1];
  uint32_t bloomSize = table[2];
  const uint32_t* buckets =
      reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomSize);
  const uint32_t* chains = buckets + bucketCount;
  uint32_t last = 0;
  for (uint32_t i = 0; i < bucketCount; i++) {
    if (buckets[i] > last) last = buckets[i];
  }
  if (last < symbolOffset) return symbolOffset;
  while (!(chains[last - symbolOffset] & 1)) last++;
  return last + 1;
}

bool symbolTables(const dyld_image_info_t* image, SymbolTables* out) {
  if (image->dynamic == nullptr) return false;
  out->symbols = nullptr;
  out->strings = nullptr;
  out->count = 0;
  const uint32_t* hash = nullptr;
  const uint32_t* gnuHash = nullptr;
  for (const ElfW(Dyn)* d = image->dynamic; d->d_tag != DT_NULL; d++) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        out->symbols = reinterpret_cast<const ElfW(Sym)*>(dynamicPointer(image, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        out->strings = reinterpret_cast<const char*>(dynamicPointer(image, d->d_un.d_ptr));
        break;
      case DT_HASH:
        hash = reinterpret_cast<const uint32_t*>(dynamicPointer(image, d->d_un.d_ptr));
        break;
      case DT_GNU_HASH:
        gnuHash = reinterpret_cast<const uint32_t*>(dynamicPointer(image, d->d_un.d_ptr));
        break;
      default:
        break;
    }
  }
  if (out->symbols == nullptr || out->strings == nullptr) return false;
  if (hash != nullptr) {
    out->count = hash[1];
  } else if (gnuHash != nullptr) {
    out->count = gnuHashCount(gnuHash);
  }
  return out->count > 0;
}

// The image at `map`, the index-th of the link map.
void fillImageInfo(const struct link_map* map, uint32_t index, dyld_image_info_t* info) {
  info->dynamic = map->l_ld;
  if (index == 0) {
    info->header = executableHeader(&info->slide);
    info->name = executablePath();
  } else {
    // Shared objects map their ELF header at the load bias (their first segment starts at 0).
    info->header = reinterpret_cast<const dyld_image_header_t*>(map->l_addr);
    info->slide = intptr_t(map->l_addr);
    info->name = map->l_name != nullptr ? map->l_name : "";
  }
}

}  // namespace

extern "C" {

uint32_t _dyld_image_count(void) {
  uint32_t count = 0;
  for (const struct link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next) count++;
  return count;
}

bool dyld_get_image_info(uint32_t index, dyld_image_info_t* info) {
  const struct link_map* map = mapAt(index);
  if (map == nullptr || info == nullptr) return false;
  fillImageInfo(map, index, info);
  return info->header != nullptr;
}

const dyld_image_header_t* _dyld_get_image_header(uint32_t index) {
  dyld_image_info_t info;
  return dyld_get_image_info(index, &info) ? info.header : nullptr;
}

intptr_t _dyld_get_image_vmaddr_slide(uint32_t index) {
  dyld_image_info_t info;
  return dyld_get_image_info(index, &info) ? info.slide : 0;
}

const char* _dyld_get_image_name(uint32_t index) {
  dyld_image_info_t info;
  return dyld_get_image_info(index, &info) ? info.name : nullptr;
}

bool dyld_is_valid_header(const dyld_image_header_t* header) {
  return header != nullptr && memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
         header->e_ident[EI_CLASS] == ELFCLASS64;
}

bool dyld_image_contains_address(const dyld_image_info_t* image, uintptr_t address) {
  if (!dyld_is_valid_header(image->header)) return false;
  const ElfW(Phdr)* phdrs = programHeaders(image->header);
  uintptr_t unslid = address - uintptr_t(image->slide);
  for (int i = 0; i < image->header->e_phnum; i++) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    if (unslid >= phdrs[i].p_vaddr && unslid - phdrs[i].p_vaddr < phdrs[i].p_memsz) return true;
  }
  return false;
}

bool dyld_image_containing_address(uintptr_t address, dyld_image_info_t* info) {
  uint32_t index = 0;
  for (const struct link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next, index++) {
    fillImageInfo(map, index, info);
    if (info->header != nullptr && dyld_image_contains_address(info, address)) return true;
  }
  return false;
}

bool dyld_is_readonly_data_address(uintptr_t address) {
  uint32_t index = 0;
  for (const struct link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next, index++) {
    dyld_image_info_t image;
    fillImageInfo(map, index, &image);
    if (!dyld_is_valid_header(image.header)) continue;
    const ElfW(Phdr)* phdrs = programHeaders(image.header);
    uintptr_t unslid = address - uintptr_t(image.slide);
    for (int i = 0; i < image.header->e_phnum; i++) {
      const ElfW(Phdr)& phdr = phdrs[i];
      bool readOnlyLoad = phdr.p_type == PT_LOAD && (phdr.p_flags & (PF_W | PF_X)) == 0;
      if (!readOnlyLoad && phdr.p_type != PT_GNU_RELRO) continue;
      if (unslid >= phdr.p_vaddr && unslid - phdr.p_vaddr < phdr.p_memsz) return true;
    }
  }
  return false;
}

uintptr_t dyld_image_eh_frame_hdr(const dyld_image_info_t* image) {
  if (!dyld_is_valid_header(image->header)) return 0;
  const ElfW(Phdr)* phdrs = programHeaders(image->header);
  for (int i = 0; i < image->header->e_phnum; i++) {
    if (phdrs[i].p_type == PT_GNU_EH_FRAME) return phdrs[i].p_vaddr + uintptr_t(image->slide);
  }
  return 0;
}

bool dyld_image_text_segment(const dyld_image_info_t* image, uint64_t* vmAddress, uint64_t* size) {
  if (!dyld_is_valid_header(image->header)) return false;
  const ElfW(Phdr)* phdrs = programHeaders(image->header);
  uint64_t start = 0;
  uint64_t end = 0;
  bool haveStart = false;
  bool haveText = false;
  for (int i = 0; i < image->header->e_phnum; i++) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    if (phdrs[i].p_offset == 0 && !haveStart) {
      start = phdrs[i].p_vaddr;
      haveStart = true;
    }
    if ((phdrs[i].p_flags & PF_X) && !haveText) {
      end = phdrs[i].p_vaddr + phdrs[i].p_memsz;
      haveText = true;
    }
  }
  if (!haveText) return false;
  if (!haveStart || start > end) start = end;
  *vmAddress = start;
  *size = end - start;
  return true;
}

const uint8_t* dyld_image_build_id(const dyld_image_info_t* image, size_t* length) {
  if (!dyld_is_valid_header(image->header)) return nullptr;
  const ElfW(Phdr)* phdrs = programHeaders(image->header);
  for (int i = 0; i < image->header->e_phnum; i++) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    const char* note = reinterpret_cast<const char*>(phdrs[i].p_vaddr + uintptr_t(image->slide));
    const char* end = note + phdrs[i].p_memsz;
    while (note + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr)* n = reinterpret_cast<const ElfW(Nhdr)*>(note);
      const char* name = note + sizeof(ElfW(Nhdr));
      const char* desc = name + ((n->n_namesz + 3) & ~3u);
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
        if (length != nullptr) *length = n->n_descsz;
        return reinterpret_cast<const uint8_t*>(desc);
      }
      note = desc + ((n->n_descsz + 3) & ~3u);
    }
  }
  return nullptr;
}

uint32_t dyld_symbol_count(const dyld_image_info_t* image) {
  SymbolTables tables;
  return symbolTables(image, &tables) ? tables.count : 0;
}

bool dyld_nearest_symbol(const dyld_image_info_t* image, uintptr_t address, const char** name,
                         uintptr_t* symbolAddress) {
  SymbolTables tables;
  if (!symbolTables(image, &tables)) return false;
  uintptr_t unslid = address - uintptr_t(image->slide);
  // The dynamic symbol table lists only exported functions. A static function, or the cold part
  // of an optimised one (foo.cold, placed after other functions), lies beyond the exported
  // function before it, so the nearest symbol alone would name it after that neighbour. A symbol
  // names the address only when its size covers it. Symbols without a size (hand-written code
  // that declares none) are trusted only when they are the nearest symbol of all: then no
  // function known to end in between separates them from the address.
  const ElfW(Sym)* covering = nullptr;  // the nearest sized symbol that holds the address
  const ElfW(Sym)* unsized = nullptr;   // the nearest symbol without a size
  ElfW(Addr) sizedTop = 0;              // the highest start of any sized symbol
  for (uint32_t i = 0; i < tables.count; i++) {
    const ElfW(Sym)& sym = tables.symbols[i];
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_value > unslid) continue;
    int type = ELF64_ST_TYPE(sym.st_info);
    if (type == STT_SECTION || type == STT_FILE || type == STT_TLS) continue;
    if (sym.st_size == 0) {
      if (unsized == nullptr || sym.st_value >= unsized->st_value) unsized = &sym;
      continue;
    }
    if (sym.st_value > sizedTop) sizedTop = sym.st_value;
    if (unslid - sym.st_value < sym.st_size &&
        (covering == nullptr || sym.st_value >= covering->st_value)) {
      covering = &sym;
    }
  }
  const ElfW(Sym)* best = covering;
  if (best == nullptr && unsized != nullptr && unsized->st_value > sizedTop) best = unsized;
  if (best == nullptr) return false;
  *name = tables.strings + best->st_name;
  *symbolAddress = best->st_value + uintptr_t(image->slide);
  return true;
}

}  // extern "C"
