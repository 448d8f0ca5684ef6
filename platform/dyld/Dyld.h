// Crash-time code: async-signal-safe, no allocation, no locks.
// The run-time linker's image list, as the crash recorder reads it: read without locks from the
// linker's own list (_r_debug / link_map), so that it works inside a crashed process.
//
// Index 0 is the main executable (named by its /proc/self/exe path); the others follow in the
// linker's order. An image's header is its mapped ELF header; its slide is the load bias (the
// difference between run-time and link-time addresses). Everything here is crash-safe: no
// allocation, no locks, only reads of loaded images.
#pragma once

#include <elf.h>
#include <link.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef ElfW(Ehdr) dyld_image_header_t;

uint32_t _dyld_image_count(void);
// NULL / 0 outside the list.
const dyld_image_header_t* _dyld_get_image_header(uint32_t index);
intptr_t _dyld_get_image_vmaddr_slide(uint32_t index);
const char* _dyld_get_image_name(uint32_t index);

// One image of the list.
typedef struct {
  const dyld_image_header_t* header;  // the mapped ELF header
  intptr_t slide;                     // load bias
  const char* name;                   // full path; the executable's from /proc/self/exe
  const ElfW(Dyn) * dynamic;          // its dynamic section, NULL if none
} dyld_image_info_t;

bool dyld_get_image_info(uint32_t index, dyld_image_info_t* info);

// The accepted-header test: ELF magic and the 64-bit class.
bool dyld_is_valid_header(const dyld_image_header_t* header);

// Whether one of the image's PT_LOAD segments covers the run-time address.
bool dyld_image_contains_address(const dyld_image_info_t* image, uintptr_t address);

// Whether the run-time address lies in data that a loaded image keeps read-only once it is
// relocated: a loaded segment neither writable nor executable, or the range of a writable one that
// PT_GNU_RELRO names (where virtual tables, type_info objects and their names live).
bool dyld_is_readonly_data_address(uintptr_t address);

// The code extent of the image, in link-time addresses: from the segment that maps the header
// to the end of the executable segment, so that [header, header + size) covers all its code.
bool dyld_image_text_segment(const dyld_image_info_t* image, uint64_t* vmAddress, uint64_t* size);

// Finds the loaded image one of whose segments covers the run-time address, walking the list
// once. False when no image holds it.
bool dyld_image_containing_address(uintptr_t address, dyld_image_info_t* info);

// Where the image's unwind table index (.eh_frame_hdr, named by PT_GNU_EH_FRAME) is mapped; 0 when
// the image has none.
uintptr_t dyld_image_eh_frame_hdr(const dyld_image_info_t* image);

// The GNU build-id note's bytes (in the image), or NULL when it has none.
const uint8_t* dyld_image_build_id(const dyld_image_info_t* image, size_t* length);

// The defined dynamic symbol whose extent (start and size) holds the run-time address (the
// nearest such; on equal addresses the later one). A symbol without a size is taken only when it
// is the nearest at or below the address. False when no symbol names the address: an address
// past the end of the function before it (a static function, a cold part) gets no name rather
// than a wrong one.
bool dyld_nearest_symbol(const dyld_image_info_t* image, uintptr_t address, const char** name,
                         uintptr_t* symbolAddress);

// Number of entries in the image's dynamic symbol table (from DT_HASH or DT_GNU_HASH); 0 if none.
uint32_t dyld_symbol_count(const dyld_image_info_t* image);

// CPU type and subtype of every image on this platform (x86-64).
#define DYLD_CPU_TYPE_X86_64 0x1000007
#define DYLD_CPU_SUBTYPE_X86_64_ALL 3

#ifdef __cplusplus
}
#endif
