// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state.
#include "FRCrash/Recording/Tools/FRUnwindReader.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRDwarf.h"
#include "FRCrash/Recording/Tools/FRMemory.h"

using namespace frdwarf;

namespace frunwind {

// Nonzero only between beginKeeping and endKeeping; cached pages carry the value they were filled
// under, so a page from an earlier span never matches a later one.
uint32_t g_keptGeneration = 0;

namespace {

// The counter each span's generation is taken from.
uint32_t g_lastGeneration = 0;

// Looks for a window that already covers address; otherwise refills the round-robin slot from
// address up to the page's end, capped at kWindowSize. Stopping at the page end means the copy
// never touches the next page: with address 16 bytes before a page boundary the window holds 16
// bytes.
const Window* windowFor(Reader* reader, uintptr_t address) {
  for (int i = 0; i < kWindows; i++) {
    const Window& w = reader->windows[i];
    if (address >= w.base && address - w.base < w.length) return &w;
  }
  Window& w = reader->windows[reader->next];
  reader->next = (reader->next + 1) % kWindows;
  uintptr_t toPageEnd = kPageSize - (address & (kPageSize - 1));
  uint32_t fill = toPageEnd < kWindowSize ? uint32_t(toPageEnd) : kWindowSize;
  // An address range that wraps, or a copy that faults, fails. The slot has already been advanced,
  // and length 0 makes it match nothing.
  if (address + fill < address ||
      !frmem_copySafely(reinterpret_cast<const void*>(address), w.bytes, int(fill))) {
    w.length = 0;
    return nullptr;
  }
  w.base = address;
  w.length = fill;
  return &w;
}

// Whole pages kept while the environment is stopped, so that a report of many threads parked in
// the same few functions reads each page once.
struct CachedPage {
  uintptr_t page;
  uint32_t generation;  // 0: empty
  uint8_t bytes[kPageSize];
};
constexpr int kCachedPages = 16;
CachedPage g_pages[kCachedPages];
int g_lastPage = 0;  // the page the last read came from, looked at first
int g_nextPage = 0;  // the slot the next fill replaces

// Checks the page of the last hit first, then every slot of the current generation, and otherwise
// fills the next slot in turn with the whole page.
const uint8_t* cachedPage(uintptr_t page, uint32_t generation) {
  CachedPage* last = &g_pages[g_lastPage];
  if (last->generation == generation && last->page == page) return last->bytes;
  for (int i = 0; i < kCachedPages; i++) {
    if (g_pages[i].generation == generation && g_pages[i].page == page) {
      g_lastPage = i;
      return g_pages[i].bytes;
    }
  }
  int slot = g_nextPage;
  g_nextPage = (g_nextPage + 1) % kCachedPages;
  CachedPage& fill = g_pages[slot];
  // Cleared before the copy, so a failed copy leaves the slot empty instead of holding a stale
  // page under the new tag.
  fill.generation = 0;
  if (!frmem_copySafely(reinterpret_cast<const void*>(page), fill.bytes, int(kPageSize))) {
    return nullptr;
  }
  fill.page = page;
  fill.generation = generation;
  g_lastPage = slot;
  return fill.bytes;
}

}  // namespace

// A new generation makes every page of the earlier span stale without clearing the table. 0 means
// empty, so it is skipped when the counter wraps.
void beginKeeping() {
  uint32_t generation = ++g_lastGeneration;
  if (generation == 0) generation = ++g_lastGeneration;
  __atomic_store_n(&g_keptGeneration, generation, __ATOMIC_RELEASE);
}

void endKeeping() {
  __atomic_store_n(&g_keptGeneration, 0u, __ATOMIC_RELEASE);
}

// While pages are kept, reads go whole-page through the cache, split at page boundaries. For
// example, 8 bytes starting 4 before a page's end take 4 bytes from each page. Otherwise reads go
// through the reader's windows. The first loop either finishes count or returns, so the window
// loop runs only when nothing is kept.
bool readBytes(Reader* reader, uintptr_t address, void* out, uint32_t count) {
  uint8_t* to = static_cast<uint8_t*>(out);
  uint32_t generation = keptGeneration();
  while (generation != 0 && count > 0) {
    uintptr_t page = address & ~(kPageSize - 1);
    const uint8_t* bytes = cachedPage(page, generation);
    if (bytes == nullptr) return false;
    uint32_t offset = uint32_t(address - page);
    uint32_t take = uint32_t(kPageSize) - offset;
    if (take > count) take = count;
    memcpy(to, bytes + offset, take);
    to += take;
    address += take;
    count -= take;
    if (count > 0 && address == 0) return false;  // ran past the end of the address space
  }
  while (count > 0) {
    const Window* w = windowFor(reader, address);
    if (w == nullptr) return false;
    uint32_t offset = uint32_t(address - w->base);
    // Positive, since windowFor returns only a window that covers address.
    uint32_t take = w->length - offset;
    if (take > count) take = count;
    memcpy(to, w->bytes + offset, take);
    to += take;
    address += take;
    count -= take;
  }
  return true;
}

// At most 10 bytes (70 bits); bits beyond 64 are dropped. A longer run, or a failed read, clears
// ok and yields 0. For example, bytes 0xE5 0x8E 0x26 give 101 + (14 << 7) + (38 << 14) = 624485.
uint64_t takeULEB(Stream* s) {
  uint64_t result = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10 && s->ok; i++) {
    uint8_t byte = take<uint8_t>(s);
    if (shift < 64) result |= uint64_t(byte & 0x7f) << shift;
    shift += 7;
    if (!(byte & 0x80)) return result;
  }
  s->ok = false;
  return 0;
}

int64_t takeSLEB(Stream* s) {
  int64_t result = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10 && s->ok; i++) {
    uint8_t byte = take<uint8_t>(s);
    if (shift < 64) result |= int64_t(uint64_t(byte & 0x7f) << shift);
    shift += 7;
    if (!(byte & 0x80)) {
      // Bit 0x40 of the last byte sign-extends: the single byte 0x7f gives -1.
      if (shift < 64 && (byte & 0x40)) result |= int64_t(~uint64_t(0) << shift);
      return result;
    }
  }
  s->ok = false;
  return 0;
}

// The low bits choose the field's format, the next bits what it is relative to, and
// DW_EH_PE_indirect a final load through the stream's reader. Omitted or unknown encodings clear
// ok.
uint64_t takeEncoded(Stream* s, uint8_t encoding, uintptr_t dataBase) {
  if (encoding == DW_EH_PE_omit) {
    s->ok = false;
    return 0;
  }
  // Taken before the read, because pc-relative values count from the field's own address.
  uintptr_t fieldAddress = s->position;
  uint64_t value = 0;
  switch (encoding & kPointerFormatMask) {
    case DW_EH_PE_absptr:
      value = take<uint64_t>(s);
      break;
    case DW_EH_PE_uleb128:
      value = takeULEB(s);
      break;
    case DW_EH_PE_udata2:
      value = take<uint16_t>(s);
      break;
    case DW_EH_PE_udata4:
      value = take<uint32_t>(s);
      break;
    case DW_EH_PE_udata8:
      value = take<uint64_t>(s);
      break;
    case DW_EH_PE_sleb128:
      value = uint64_t(takeSLEB(s));
      break;
    case DW_EH_PE_sdata2:
      value = uint64_t(int64_t(take<int16_t>(s)));
      break;
    case DW_EH_PE_sdata4:
      value = uint64_t(int64_t(take<int32_t>(s)));
      break;
    case DW_EH_PE_sdata8:
      value = take<uint64_t>(s);
      break;
    default:
      s->ok = false;
      return 0;
  }
  switch (encoding & kPointerRelativeMask) {
    case 0:
      break;
    case DW_EH_PE_pcrel:
      value += fieldAddress;
      break;
    case DW_EH_PE_datarel:
      // A data-relative value needs a data base; with none, ok is cleared, though the sum is still
      // returned.
      if (dataBase == 0) s->ok = false;
      value += dataBase;
      break;
    default:
      s->ok = false;
      return 0;  // text- and function-relative: not used on this platform
  }
  // With indirect, the decoded value is the address of the pointer, which is then read.
  if ((encoding & DW_EH_PE_indirect) && s->ok) {
    uint64_t target = 0;
    if (!readValue(s->reader, uintptr_t(value), &target)) s->ok = false;
    value = target;
  }
  return value;
}

}  // namespace frunwind
