// Crash-time code: async-signal-safe, no allocation, no locks.
// The unwinder's reads of the address space: unwind tables and stacks, every byte through the
// safe memory copy (a bad address fails the read instead of faulting), a few small windows per
// step, and whole pages kept while the environment is stopped. Cursors over the tables' bytes read
// the LEB128 numbers and encoded pointers of the unwind formats. Internal to the unwinder.
#pragma once

#include <stdint.h>

namespace frunwind {

// ---------------------------------------------------------------------------------------------
// Reads through a few small windows, so that the many small reads of a table or of a stack frame
// cost one safe copy per window rather than one per value: a step reads the table header, a few
// probes of its index, an FDE and its CIE, which lie apart. A window never crosses a page
// boundary, so it fills whenever the page of its first byte is readable. The least recently
// filled window is replaced.

constexpr uintptr_t kPageSize = 4096;
constexpr int kWindows = 4;
constexpr uint32_t kWindowSize = 1024;

struct Window {
  uintptr_t base;
  uint32_t length;
  uint8_t bytes[kWindowSize];
};

struct Reader {
  Window windows[kWindows];
  int next;  // the window the next fill replaces
};

inline void readerInit(Reader* reader) {
  for (Window& w : reader->windows) w.length = 0;
  reader->next = 0;
}

// count bytes at address into out; false when any of them cannot be read.
bool readBytes(Reader* reader, uintptr_t address, void* out, uint32_t count);

template <typename T>
bool readValue(Reader* reader, uintptr_t address, T* value) {
  return readBytes(reader, address, value, sizeof(T));
}

// ---------------------------------------------------------------------------------------------
// While the environment is stopped nothing a walk reads moves: the unwind tables are read-only,
// and the stacks of stopped threads hold still. What the reads and the steps find is then kept
// across steps and walks, under the generation that keptGeneration answers (0: not stopped,
// nothing kept). Generations are never reused, so what was kept under an old one never matches.
// Only the thread that stopped the environment starts or ends one, or reads what is kept.

extern uint32_t g_keptGeneration;

inline uint32_t keptGeneration() {
  return __atomic_load_n(&g_keptGeneration, __ATOMIC_ACQUIRE);
}
// A new generation: from now on pages and rows are kept.
void beginKeeping();
// Nothing is kept any longer (the environment runs again).
void endKeeping();

// ---------------------------------------------------------------------------------------------
// A cursor over bytes of the tables: reads advance it; the first failure sticks.

struct Stream {
  Reader* reader;
  uintptr_t position;
  bool ok;
};

template <typename T>
T take(Stream* s) {
  T value{};
  if (s->ok && readValue(s->reader, s->position, &value)) {
    s->position += sizeof(T);
  } else {
    s->ok = false;
  }
  return value;
}

uint64_t takeULEB(Stream* s);
int64_t takeSLEB(Stream* s);

// Reads a pointer in the given encoding (frdwarf::DW_EH_PE_*). dataBase is what datarel values
// are relative to (the table header); 0 where datarel has no meaning.
uint64_t takeEncoded(Stream* s, uint8_t encoding, uintptr_t dataBase);

}  // namespace frunwind
