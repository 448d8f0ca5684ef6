// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state on the stack.
// One frame step by the call frame information: find the FDE by binary search in the image's
// .eh_frame_hdr, parse its CIE and FDE, run the CIE's and the FDE's instructions up to the
// instruction address, then compute the CFA and the caller's registers from the row.
#include "FRCrash/Recording/Tools/FRUnwind.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRMemory.h"
#include "platform/dyld/Dyld.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Reads of another part of the address space, through a few small windows, so that the many small
// reads of a table or of a stack frame cost one safe copy per window rather than one per value: a
// step reads the table header, a few probes of its index, an FDE and its CIE, which lie apart. A
// window never crosses a page boundary, so it fills whenever the page of its first byte is
// readable. The least recently filled window is replaced.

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

void readerInit(Reader* reader) {
  for (Window& w : reader->windows) w.length = 0;
  reader->next = 0;
}

const Window* windowFor(Reader* reader, uintptr_t address) {
  for (int i = 0; i < kWindows; i++) {
    const Window& w = reader->windows[i];
    if (address >= w.base && address - w.base < w.length) return &w;
  }
  Window& w = reader->windows[reader->next];
  reader->next = (reader->next + 1) % kWindows;
  uintptr_t toPageEnd = kPageSize - (address & (kPageSize - 1));
  uint32_t fill = toPageEnd < kWindowSize ? uint32_t(toPageEnd) : kWindowSize;
  if (address + fill < address ||
      !frmem_copySafely(reinterpret_cast<const void*>(address), w.bytes, int(fill))) {
    w.length = 0;
    return nullptr;
  }
  w.base = address;
  w.length = fill;
  return &w;
}

// While the environment is stopped nothing a walk reads moves: the unwind tables are read-only,
// and the stacks of stopped threads hold still. Whole pages are then kept across steps and walks,
// so that a report of many threads parked in the same few functions reads each page once. The
// current generation is that of the kept rows below (0: not stopped, nothing kept). Only the
// thread that stopped the environment fills or reads them.
uint32_t g_rowsGeneration = 0;

struct CachedPage {
  uintptr_t page;
  uint32_t generation;  // 0: empty
  uint8_t bytes[kPageSize];
};
constexpr int kCachedPages = 16;
CachedPage g_pages[kCachedPages];
int g_lastPage = 0;  // the page the last read came from, looked at first
int g_nextPage = 0;  // the slot the next fill replaces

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
  fill.generation = 0;
  if (!frmem_copySafely(reinterpret_cast<const void*>(page), fill.bytes, int(kPageSize))) {
    return nullptr;
  }
  fill.page = page;
  fill.generation = generation;
  g_lastPage = slot;
  return fill.bytes;
}

bool readBytes(Reader* reader, uintptr_t address, void* out, uint32_t count) {
  uint8_t* to = static_cast<uint8_t*>(out);
  uint32_t generation = __atomic_load_n(&g_rowsGeneration, __ATOMIC_ACQUIRE);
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
    uint32_t take = w->length - offset;
    if (take > count) take = count;
    memcpy(to, w->bytes + offset, take);
    to += take;
    address += take;
    count -= take;
  }
  return true;
}

template <typename T>
bool readValue(Reader* reader, uintptr_t address, T* value) {
  return readBytes(reader, address, value, sizeof(T));
}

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
      if (shift < 64 && (byte & 0x40)) result |= int64_t(~uint64_t(0) << shift);
      return result;
    }
  }
  s->ok = false;
  return 0;
}

// Pointer encodings of the unwind tables.
constexpr uint8_t kEncOmit = 0xff;
constexpr uint8_t kEncAbsPtr = 0x00;
constexpr uint8_t kEncULEB = 0x01;
constexpr uint8_t kEncUData2 = 0x02;
constexpr uint8_t kEncUData4 = 0x03;
constexpr uint8_t kEncUData8 = 0x04;
constexpr uint8_t kEncSLEB = 0x09;
constexpr uint8_t kEncSData2 = 0x0a;
constexpr uint8_t kEncSData4 = 0x0b;
constexpr uint8_t kEncSData8 = 0x0c;
constexpr uint8_t kEncPCRel = 0x10;
constexpr uint8_t kEncDataRel = 0x30;
constexpr uint8_t kEncIndirect = 0x80;

// Reads a pointer in the given encoding. dataBase is what datarel values are relative to (the
// table header); 0 where datarel has no meaning.
uint64_t takeEncoded(Stream* s, uint8_t encoding, uintptr_t dataBase) {
  if (encoding == kEncOmit) {
    s->ok = false;
    return 0;
  }
  uintptr_t fieldAddress = s->position;
  uint64_t value = 0;
  switch (encoding & 0x0f) {
    case kEncAbsPtr:
      value = take<uint64_t>(s);
      break;
    case kEncULEB:
      value = takeULEB(s);
      break;
    case kEncUData2:
      value = take<uint16_t>(s);
      break;
    case kEncUData4:
      value = take<uint32_t>(s);
      break;
    case kEncUData8:
      value = take<uint64_t>(s);
      break;
    case kEncSLEB:
      value = uint64_t(takeSLEB(s));
      break;
    case kEncSData2:
      value = uint64_t(int64_t(take<int16_t>(s)));
      break;
    case kEncSData4:
      value = uint64_t(int64_t(take<int32_t>(s)));
      break;
    case kEncSData8:
      value = take<uint64_t>(s);
      break;
    default:
      s->ok = false;
      return 0;
  }
  switch (encoding & 0x70) {
    case 0:
      break;
    case kEncPCRel:
      value += fieldAddress;
      break;
    case kEncDataRel:
      if (dataBase == 0) s->ok = false;
      value += dataBase;
      break;
    default:
      s->ok = false;
      return 0;  // text- and function-relative: not used on this platform
  }
  if ((encoding & kEncIndirect) && s->ok) {
    uint64_t target = 0;
    if (!readValue(s->reader, uintptr_t(value), &target)) s->ok = false;
    value = target;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Finding the FDE.

struct FDEInfo {
  uintptr_t instructions;     // the FDE's instructions
  uintptr_t instructionsEnd;  // end of the FDE
  uintptr_t cieInstructions;  // the CIE's initial instructions
  uintptr_t cieInstructionsEnd;
  uint64_t pcBegin;
  uint64_t pcEnd;
  uint64_t codeAlignment;
  int64_t dataAlignment;
  uint64_t returnAddressRegister;
  bool isSignalFrame;
};

// Reads a record's length and id; answers the address after the id field, or 0.
bool recordBounds(Stream* s, uintptr_t* idField, uintptr_t* end, uint64_t* id) {
  uint64_t length = take<uint32_t>(s);
  if (length == 0xffffffffu) {
    length = take<uint64_t>(s);
  }
  if (!s->ok || length == 0) return false;
  *idField = s->position;
  *end = s->position + length;
  if (*end < *idField) return false;
  uint32_t id32 = take<uint32_t>(s);
  *id = id32;
  return s->ok;
}

bool parseCIE(Reader* reader, uintptr_t cieAddress, FDEInfo* info, uint8_t* fdeEncoding,
              bool* hasAugmentationData) {
  Stream s = {reader, cieAddress, true};
  uintptr_t idField, end;
  uint64_t id;
  if (!recordBounds(&s, &idField, &end, &id) || id != 0) return false;
  uint8_t version = take<uint8_t>(&s);
  if (version != 1 && version != 3 && version != 4) return false;
  char augmentation[8];
  int length = 0;
  for (;;) {
    char c = char(take<uint8_t>(&s));
    if (!s.ok) return false;
    if (c == '\0') break;
    if (length >= int(sizeof(augmentation)) - 1) return false;
    augmentation[length++] = c;
  }
  augmentation[length] = '\0';
  if (version == 4) {
    take<uint8_t>(&s);  // address size
    take<uint8_t>(&s);  // segment selector size
  }
  info->codeAlignment = takeULEB(&s);
  info->dataAlignment = takeSLEB(&s);
  info->returnAddressRegister = version == 1 ? take<uint8_t>(&s) : takeULEB(&s);
  info->isSignalFrame = false;
  *fdeEncoding = kEncAbsPtr;
  *hasAugmentationData = false;
  if (augmentation[0] == 'z') {
    *hasAugmentationData = true;
    uint64_t dataLength = takeULEB(&s);
    uintptr_t dataEnd = s.position + dataLength;
    for (int i = 1; i < length && s.ok; i++) {
      switch (augmentation[i]) {
        case 'R':
          *fdeEncoding = take<uint8_t>(&s);
          break;
        case 'L':
          take<uint8_t>(&s);
          break;
        case 'P': {
          uint8_t encoding = take<uint8_t>(&s);
          // The personality routine is of no use to a walk: step over it without following it.
          takeEncoded(&s, uint8_t(encoding & ~kEncIndirect), 0);
          break;
        }
        case 'S':
          info->isSignalFrame = true;
          break;
        default:
          s.position = dataEnd;
          i = length;
          break;  // unknown: skip the rest of the data
      }
    }
    s.position = dataEnd;
  } else if (length > 0) {
    return false;  // an augmentation without data we cannot step over
  }
  if (!s.ok || s.position > end) return false;
  info->cieInstructions = s.position;
  info->cieInstructionsEnd = end;
  return true;
}

bool parseFDE(Reader* reader, uintptr_t fdeAddress, FDEInfo* info) {
  Stream s = {reader, fdeAddress, true};
  uintptr_t idField, end;
  uint64_t id;
  if (!recordBounds(&s, &idField, &end, &id) || id == 0) return false;
  uintptr_t cieAddress = idField - uintptr_t(id);
  uint8_t encoding;
  bool hasAugmentationData;
  if (!parseCIE(reader, cieAddress, info, &encoding, &hasAugmentationData)) return false;
  info->pcBegin = takeEncoded(&s, encoding, 0);
  uint64_t range = takeEncoded(&s, uint8_t(encoding & 0x0f), 0);
  info->pcEnd = info->pcBegin + range;
  if (hasAugmentationData) {
    uint64_t dataLength = takeULEB(&s);
    s.position += dataLength;
  }
  if (!s.ok || s.position > end) return false;
  info->instructions = s.position;
  info->instructionsEnd = end;
  return true;
}

// Binary search of the header's table for the last entry at or below address.
FRUnwindResult findFDE(Reader* reader, uintptr_t address, FDEInfo* info) {
  dyld_image_info_t image;
  if (!dyld_image_containing_address(address, &image)) return FRUW_NO_INFO;
  uintptr_t header = dyld_image_eh_frame_hdr(&image);
  if (header == 0) return FRUW_NO_INFO;
  Stream s = {reader, header, true};
  uint8_t version = take<uint8_t>(&s);
  uint8_t framePointerEncoding = take<uint8_t>(&s);
  uint8_t countEncoding = take<uint8_t>(&s);
  uint8_t tableEncoding = take<uint8_t>(&s);
  if (!s.ok || version != 1) return FRUW_FAILED;
  takeEncoded(&s, framePointerEncoding, header);
  if (countEncoding == kEncOmit || tableEncoding != (kEncDataRel | kEncSData4)) {
    return FRUW_NO_INFO;  // no sorted table: left to the frame-pointer walk
  }
  uint64_t count = takeEncoded(&s, countEncoding, header);
  if (!s.ok || count == 0) return FRUW_NO_INFO;
  uintptr_t table = s.position;
  uint64_t low = 0;
  uint64_t high = count;  // the answer is in [low, high)
  int32_t entry[2];
  while (high - low > 1) {
    uint64_t middle = low + (high - low) / 2;
    if (!readBytes(reader, table + middle * 8, entry, 4)) return FRUW_FAILED;
    if (header + intptr_t(entry[0]) <= address) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (!readBytes(reader, table + low * 8, entry, 8)) return FRUW_FAILED;
  if (header + intptr_t(entry[0]) > address) return FRUW_NO_INFO;
  if (!parseFDE(reader, header + intptr_t(entry[1]), info)) return FRUW_FAILED;
  if (address < info->pcBegin || address >= info->pcEnd) return FRUW_NO_INFO;
  return FRUW_STEPPED;
}

// ---------------------------------------------------------------------------------------------
// The row: how to find the CFA and each register of the caller.

enum RuleKind : uint8_t {
  kSameValue = 0,  // the default: callee-saved registers a function leaves alone
  kUndefined,
  kOffset,         // saved at CFA + value
  kValOffset,      // is CFA + value
  kRegister,       // held in register value
  kExpression,     // saved at the address the expression at value computes
  kValExpression,  // is the value the expression at value computes
};

struct Rule {
  RuleKind kind;
  int64_t value;
};

struct Row {
  bool cfaIsExpression;
  uint8_t cfaRegister;
  int64_t cfaOffset;  // or the expression's address
  Rule rules[FRUW_REGISTER_COUNT];
};

constexpr int kRememberDepth = 6;
constexpr int kMaxInstructions = 4096;

// A factored offset; corrupt tables may make it overflow, which wraps instead of being undefined.
int64_t scaled(uint64_t value, int64_t factor) {
  return int64_t(value * uint64_t(factor));
}

void setRule(Row* row, uint64_t reg, RuleKind kind, int64_t value) {
  if (reg >= FRUW_REGISTER_COUNT) return;  // vector and flag registers: not needed for a walk
  row->rules[reg].kind = kind;
  row->rules[reg].value = value;
}

// Runs the instructions in [start, end) while the location stays at or below target.
bool runInstructions(Reader* reader, uintptr_t start, uintptr_t end, const FDEInfo* info,
                     uint64_t target, Row* row, const Row* initial) {
  Stream s = {reader, start, true};
  uint64_t location = info->pcBegin;
  Row remembered[kRememberDepth];
  int rememberedCount = 0;
  for (int n = 0; s.position < end && n < kMaxInstructions; n++) {
    uint8_t op = take<uint8_t>(&s);
    if (!s.ok) return false;
    uint8_t low = op & 0x3f;
    switch (op & 0xc0) {
      case 0x40:  // advance_loc
        location += low * info->codeAlignment;
        if (location > target) return true;
        continue;
      case 0x80:  // offset
        setRule(row, low, kOffset, scaled(takeULEB(&s), info->dataAlignment));
        continue;
      case 0xc0:  // restore
        if (initial == nullptr) return false;
        if (low < FRUW_REGISTER_COUNT) row->rules[low] = initial->rules[low];
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:
        break;    // nop
      case 0x01:  // set_loc
        location = takeEncoded(&s, kEncAbsPtr, 0);
        if (location > target) return s.ok;
        break;
      case 0x02:
        location += take<uint8_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case 0x03:
        location += take<uint16_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case 0x04:
        location += take<uint32_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case 0x05: {  // offset_extended
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kOffset, scaled(takeULEB(&s), info->dataAlignment));
        break;
      }
      case 0x06: {  // restore_extended
        uint64_t reg = takeULEB(&s);
        if (initial == nullptr) return false;
        if (reg < FRUW_REGISTER_COUNT) row->rules[reg] = initial->rules[reg];
        break;
      }
      case 0x07:
        setRule(row, takeULEB(&s), kUndefined, 0);
        break;
      case 0x08:
        setRule(row, takeULEB(&s), kSameValue, 0);
        break;
      case 0x09: {  // register
        uint64_t reg = takeULEB(&s);
        uint64_t from = takeULEB(&s);
        if (from >= FRUW_REGISTER_COUNT) return false;
        setRule(row, reg, kRegister, int64_t(from));
        break;
      }
      case 0x0a:  // remember_state
        if (rememberedCount >= kRememberDepth) return false;
        remembered[rememberedCount++] = *row;
        break;
      case 0x0b:  // restore_state
        if (rememberedCount == 0) return false;
        *row = remembered[--rememberedCount];
        break;
      case 0x0c:  // def_cfa
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        row->cfaOffset = int64_t(takeULEB(&s));
        break;
      case 0x0d:  // def_cfa_register
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        break;
      case 0x0e:  // def_cfa_offset
        row->cfaOffset = int64_t(takeULEB(&s));
        break;
      case 0x0f: {  // def_cfa_expression: the block's address, its length first
        row->cfaIsExpression = true;
        row->cfaOffset = int64_t(s.position);
        uint64_t length = takeULEB(&s);
        s.position += length;
        break;
      }
      case 0x10:    // expression
      case 0x16: {  // val_expression
        uint64_t reg = takeULEB(&s);
        uintptr_t block = s.position;
        uint64_t length = takeULEB(&s);
        s.position += length;
        setRule(row, reg, op == 0x10 ? kExpression : kValExpression, int64_t(block));
        break;
      }
      case 0x11: {  // offset_extended_sf
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kOffset, scaled(uint64_t(takeSLEB(&s)), info->dataAlignment));
        break;
      }
      case 0x12:  // def_cfa_sf
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        row->cfaOffset = scaled(uint64_t(takeSLEB(&s)), info->dataAlignment);
        break;
      case 0x13:  // def_cfa_offset_sf
        row->cfaOffset = scaled(uint64_t(takeSLEB(&s)), info->dataAlignment);
        break;
      case 0x14: {  // val_offset
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kValOffset, scaled(takeULEB(&s), info->dataAlignment));
        break;
      }
      case 0x15: {  // val_offset_sf
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kValOffset, scaled(uint64_t(takeSLEB(&s)), info->dataAlignment));
        break;
      }
      case 0x2e:
        takeULEB(&s);
        break;      // GNU_args_size
      case 0x2f: {  // GNU_negative_offset_extended
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kOffset, scaled(0 - takeULEB(&s), info->dataAlignment));
        break;
      }
      default:
        return false;
    }
    if (!s.ok) return false;
  }
  return s.ok && s.position >= end;
}

// ---------------------------------------------------------------------------------------------
// Expressions: a small fixed stack machine for the operations the tables use in practice (the
// PLT's CFA, the signal trampoline's saved registers).

constexpr int kExpressionStack = 16;
constexpr int kMaxOperations = 256;

bool evaluate(Reader* code, Reader* stack, uintptr_t block, const FRUnwindRegisters* registers,
              bool pushCFA, uint64_t cfa, uint64_t* result) {
  Stream s = {code, block, true};
  uint64_t length = takeULEB(&s);
  if (!s.ok) return false;
  uintptr_t end = s.position + length;
  uint64_t values[kExpressionStack];
  int depth = 0;
  if (pushCFA) values[depth++] = cfa;
#define NEED(n)                  \
  if (depth < (n)) return false; \
  do {                           \
  } while (0)
#define PUSH(v)                                  \
  do {                                           \
    uint64_t pushed = (v);                       \
    if (depth >= kExpressionStack) return false; \
    values[depth++] = pushed;                    \
  } while (0)
  for (int n = 0; s.position < end; n++) {
    if (n >= kMaxOperations) return false;
    uint8_t op = take<uint8_t>(&s);
    if (!s.ok) return false;
    if (op >= 0x30 && op <= 0x4f) {  // lit0..lit31
      PUSH(uint64_t(op - 0x30));
      continue;
    }
    if (op >= 0x50 && op <= 0x6f) {  // reg0..reg31: the register's value
      unsigned reg = op - 0x50;
      if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
      PUSH(registers->value[reg]);
      continue;
    }
    if (op >= 0x70 && op <= 0x8f) {  // breg0..breg31: the register's value plus an offset
      unsigned reg = op - 0x70;
      int64_t offset = takeSLEB(&s);
      if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
      PUSH(registers->value[reg] + uint64_t(offset));
      continue;
    }
    switch (op) {
      case 0x03:
        PUSH(take<uint64_t>(&s));
        break;      // addr
      case 0x06: {  // deref
        NEED(1);
        uint64_t value;
        if (!readValue(stack, uintptr_t(values[depth - 1]), &value)) return false;
        values[depth - 1] = value;
        break;
      }
      case 0x08:
        PUSH(take<uint8_t>(&s));
        break;
      case 0x09:
        PUSH(uint64_t(int64_t(take<int8_t>(&s))));
        break;
      case 0x0a:
        PUSH(take<uint16_t>(&s));
        break;
      case 0x0b:
        PUSH(uint64_t(int64_t(take<int16_t>(&s))));
        break;
      case 0x0c:
        PUSH(take<uint32_t>(&s));
        break;
      case 0x0d:
        PUSH(uint64_t(int64_t(take<int32_t>(&s))));
        break;
      case 0x0e:
      case 0x0f:
        PUSH(take<uint64_t>(&s));
        break;
      case 0x10:
        PUSH(takeULEB(&s));
        break;
      case 0x11:
        PUSH(uint64_t(takeSLEB(&s)));
        break;
      case 0x12:
        NEED(1);
        PUSH(values[depth - 1]);
        break;  // dup
      case 0x13:
        NEED(1);
        depth--;
        break;  // drop
      case 0x14:
        NEED(2);
        PUSH(values[depth - 2]);
        break;      // over
      case 0x15: {  // pick
        uint8_t index = take<uint8_t>(&s);
        NEED(index + 1);
        PUSH(values[depth - 1 - index]);
        break;
      }
      case 0x16: {  // swap
        NEED(2);
        uint64_t t = values[depth - 1];
        values[depth - 1] = values[depth - 2];
        values[depth - 2] = t;
        break;
      }
      case 0x17: {  // rot
        NEED(3);
        uint64_t top = values[depth - 1];
        values[depth - 1] = values[depth - 2];
        values[depth - 2] = values[depth - 3];
        values[depth - 3] = top;
        break;
      }
      case 0x19:
        NEED(1);
        values[depth - 1] = int64_t(values[depth - 1]) < 0 ? -values[depth - 1] : values[depth - 1];
        break;
      case 0x1f:
        NEED(1);
        values[depth - 1] = -values[depth - 1];
        break;
      case 0x20:
        NEED(1);
        values[depth - 1] = ~values[depth - 1];
        break;
      case 0x23:
        NEED(1);
        values[depth - 1] += takeULEB(&s);
        break;  // plus_uconst
      case 0x1a:
      case 0x1b:
      case 0x1c:
      case 0x1d:
      case 0x1e:
      case 0x21:
      case 0x22:
      case 0x24:
      case 0x25:
      case 0x26:
      case 0x27:
      case 0x29:
      case 0x2a:
      case 0x2b:
      case 0x2c:
      case 0x2d:
      case 0x2e: {
        NEED(2);
        uint64_t b = values[--depth];
        uint64_t a = values[depth - 1];
        uint64_t r = 0;
        switch (op) {
          case 0x1a:
            r = a & b;
            break;
          case 0x1b:
            if (b == 0 || (int64_t(b) == -1 && int64_t(a) == INT64_MIN)) return false;
            r = uint64_t(int64_t(a) / int64_t(b));
            break;
          case 0x1c:
            r = a - b;
            break;
          case 0x1d:
            if (b == 0) return false;
            r = a % b;
            break;
          case 0x1e:
            r = a * b;
            break;
          case 0x21:
            r = a | b;
            break;
          case 0x22:
            r = a + b;
            break;
          case 0x24:
            r = b >= 64 ? 0 : a << b;
            break;
          case 0x25:
            r = b >= 64 ? 0 : a >> b;
            break;
          case 0x26:
            r = uint64_t(int64_t(a) >> (b >= 64 ? 63 : b));
            break;
          case 0x27:
            r = a ^ b;
            break;
          case 0x29:
            r = a == b;
            break;
          case 0x2a:
            r = int64_t(a) >= int64_t(b);
            break;
          case 0x2b:
            r = int64_t(a) > int64_t(b);
            break;
          case 0x2c:
            r = int64_t(a) <= int64_t(b);
            break;
          case 0x2d:
            r = int64_t(a) < int64_t(b);
            break;
          case 0x2e:
            r = a != b;
            break;
        }
        values[depth - 1] = r;
        break;
      }
      case 0x28: {  // bra
        int16_t offset = take<int16_t>(&s);
        NEED(1);
        if (values[--depth] != 0) s.position += offset;
        break;
      }
      case 0x2f:
        s.position += take<int16_t>(&s);
        break;      // skip
      case 0x90: {  // regx
        uint64_t reg = takeULEB(&s);
        if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
        PUSH(registers->value[reg]);
        break;
      }
      case 0x92: {  // bregx
        uint64_t reg = takeULEB(&s);
        int64_t offset = takeSLEB(&s);
        if (reg >= FRUW_REGISTER_COUNT || !(registers->known & (1u << reg))) return false;
        PUSH(registers->value[reg] + uint64_t(offset));
        break;
      }
      case 0x94: {  // deref_size
        uint8_t size = take<uint8_t>(&s);
        NEED(1);
        if (size == 0 || size > 8) return false;
        uint64_t value = 0;
        if (!readBytes(stack, uintptr_t(values[depth - 1]), &value, size)) return false;
        values[depth - 1] = value;
        break;
      }
      case 0x96:
        break;  // nop
      default:
        return false;
    }
    if (!s.ok) return false;
  }
#undef NEED
#undef PUSH
  if (depth == 0 || s.position != end) return false;
  *result = values[depth - 1];
  return true;
}

// ---------------------------------------------------------------------------------------------
// While the environment is stopped the loaded images hold still, and a report walks many threads
// parked at the same few addresses: the row found for an address is kept, so a repeated step
// costs only its stack reads. Only the thread that stopped the environment fills or reads it.

struct CachedRow {
  uint64_t lookup;
  uint32_t generation;  // 0: empty
  FRUnwindResult result;
  FDEInfo info;
  Row row;
};
constexpr int kCachedRows = 256;
CachedRow g_rows[kCachedRows];

// The CIE's and FDE's instructions run up to lookup: the row that holds there.
FRUnwindResult computeRow(Reader* code, uintptr_t lookup, FDEInfo* info, Row* row) {
  FRUnwindResult found = findFDE(code, lookup, info);
  if (found != FRUW_STEPPED) return found;
  if (info->returnAddressRegister >= FRUW_REGISTER_COUNT) return FRUW_FAILED;
  memset(row, 0, sizeof *row);
  if (!runInstructions(code, info->cieInstructions, info->cieInstructionsEnd, info, UINT64_MAX, row,
                       nullptr)) {
    return FRUW_FAILED;
  }
  Row initial = *row;
  if (!runInstructions(code, info->instructions, info->instructionsEnd, info, lookup, row,
                       &initial)) {
    return FRUW_FAILED;
  }
  return FRUW_STEPPED;
}

FRUnwindResult rowFor(Reader* code, uintptr_t lookup, FDEInfo* info, Row* row) {
  uint32_t generation = __atomic_load_n(&g_rowsGeneration, __ATOMIC_ACQUIRE);
  CachedRow* slot = nullptr;
  if (generation != 0) {
    slot = &g_rows[(lookup ^ (lookup >> 9)) % kCachedRows];
    if (slot->generation == generation && slot->lookup == lookup) {
      *info = slot->info;
      *row = slot->row;
      return slot->result;
    }
  }
  FRUnwindResult result = computeRow(code, lookup, info, row);
  // A failed read is not kept: only what the tables say.
  if (slot != nullptr && (result == FRUW_STEPPED || result == FRUW_NO_INFO)) {
    slot->lookup = lookup;
    slot->result = result;
    slot->info = *info;
    slot->row = *row;
    slot->generation = generation;
  }
  return result;
}

// The row that holds at the frame's instruction address, and its FDE.
FRUnwindResult rowOfFrame(const FRUnwindRegisters* current, bool isInterrupted, Reader* code,
                          FDEInfo* info, Row* row) {
  if (!(current->known & (1u << FRUW_RIP)) || !(current->known & (1u << FRUW_RSP))) {
    return FRUW_FAILED;
  }
  uint64_t pc = current->value[FRUW_RIP];
  // A return address follows its call, which may be the last instruction of a function: look up
  // the call. An interrupted address is the instruction itself.
  uint64_t lookup = isInterrupted ? pc : pc - 1;
  readerInit(code);
  return rowFor(code, uintptr_t(lookup), info, row);
}

// The caller's registers by the row's rules, from the frame's CFA: the caller's stack pointer is
// the CFA, its instruction address the saved return address, and every register the frame saved
// (the callee-saved ones above all, rbp among them) is read back from where the row says. A
// register the row does not mention keeps what the frame had, known or not.
FRUnwindResult applyRow(Reader* code, const FDEInfo& info, const Row& row,
                        const FRUnwindRegisters* current, uint64_t cfa, FRUnwindRegisters* caller,
                        bool* callerIsInterrupted) {
  *callerIsInterrupted = false;
  Reader& stack = *code;
  if (row.rules[info.returnAddressRegister].kind == kUndefined) return FRUW_OUTERMOST;

  FRUnwindRegisters next = *current;
  next.value[FRUW_RSP] = cfa;
  next.known |= 1u << FRUW_RSP;
  for (int reg = 0; reg < FRUW_REGISTER_COUNT; reg++) {
    const Rule& rule = row.rules[reg];
    uint64_t value = 0;
    switch (rule.kind) {
      case kSameValue:
        continue;
      case kUndefined:
        next.known &= ~(1u << reg);
        continue;
      case kOffset:
        if (!readValue(&stack, uintptr_t(cfa + uint64_t(rule.value)), &value)) return FRUW_FAILED;
        break;
      case kValOffset:
        value = cfa + uint64_t(rule.value);
        break;
      case kRegister:
        if (!(current->known & (1u << rule.value))) {
          next.known &= ~(1u << reg);
          continue;
        }
        value = current->value[rule.value];
        break;
      case kExpression: {
        uint64_t address;
        if (!evaluate(code, &stack, uintptr_t(rule.value), current, true, cfa, &address) ||
            !readValue(&stack, uintptr_t(address), &value)) {
          return FRUW_FAILED;
        }
        break;
      }
      case kValExpression:
        if (!evaluate(code, &stack, uintptr_t(rule.value), current, true, cfa, &value)) {
          return FRUW_FAILED;
        }
        break;
    }
    next.value[reg] = value;
    next.known |= 1u << reg;
  }
  if (info.returnAddressRegister != FRUW_RIP) {
    if (!(next.known & (1u << info.returnAddressRegister))) return FRUW_FAILED;
    next.value[FRUW_RIP] = next.value[info.returnAddressRegister];
    next.known |= 1u << FRUW_RIP;
  }
  *caller = next;
  *callerIsInterrupted = info.isSignalFrame;
  return FRUW_STEPPED;
}

}  // namespace

extern "C" {

void frunwind_registersFromThreadState(const x86_thread_state64_t* state,
                                       FRUnwindRegisters* registers) {
  registers->value[0] = state->__rax;
  registers->value[1] = state->__rdx;
  registers->value[2] = state->__rcx;
  registers->value[3] = state->__rbx;
  registers->value[4] = state->__rsi;
  registers->value[5] = state->__rdi;
  registers->value[6] = state->__rbp;
  registers->value[7] = state->__rsp;
  registers->value[8] = state->__r8;
  registers->value[9] = state->__r9;
  registers->value[10] = state->__r10;
  registers->value[11] = state->__r11;
  registers->value[12] = state->__r12;
  registers->value[13] = state->__r13;
  registers->value[14] = state->__r14;
  registers->value[15] = state->__r15;
  registers->value[16] = state->__rip;
  registers->known = (1u << FRUW_REGISTER_COUNT) - 1;
}

FRUnwindResult frunwind_step(const FRUnwindRegisters* current, bool isInterrupted,
                             FRUnwindRegisters* caller, bool* callerIsInterrupted) {
  *callerIsInterrupted = false;
  Reader code;
  FDEInfo info;
  Row row;
  FRUnwindResult found = rowOfFrame(current, isInterrupted, &code, &info, &row);
  if (found != FRUW_STEPPED) return found;
  // The thread's first frame, whatever its CFA: nothing above it to find, by any means.
  if (row.rules[info.returnAddressRegister].kind == kUndefined) return FRUW_OUTERMOST;

  // Stack reads share the windows: the tables' work is done but for expression blocks.
  Reader& stack = code;
  uint64_t cfa;
  if (row.cfaIsExpression) {
    if (!evaluate(&code, &stack, uintptr_t(row.cfaOffset), current, false, 0, &cfa)) {
      return FRUW_FAILED;
    }
  } else {
    if (row.cfaRegister >= FRUW_REGISTER_COUNT || !(current->known & (1u << row.cfaRegister))) {
      return FRUW_FAILED;
    }
    cfa = current->value[row.cfaRegister] + uint64_t(row.cfaOffset);
  }
  return applyRow(&code, info, row, current, cfa, caller, callerIsInterrupted);
}

FRUnwindResult frunwind_stepFromReturnAddressSlot(const FRUnwindRegisters* current,
                                                  bool isInterrupted, uintptr_t returnAddressSlot,
                                                  FRUnwindRegisters* caller) {
  Reader code;
  FDEInfo info;
  Row row;
  FRUnwindResult found = rowOfFrame(current, isInterrupted, &code, &info, &row);
  if (found != FRUW_STEPPED) return found;
  const Rule& returnAddress = row.rules[info.returnAddressRegister];
  if (returnAddress.kind == kUndefined) return FRUW_OUTERMOST;
  // Only a return address saved at a fixed offset from the CFA says where the CFA is.
  if (returnAddress.kind != kOffset) return FRUW_FAILED;
  uint64_t cfa = uint64_t(returnAddressSlot) - uint64_t(returnAddress.value);
  bool callerIsInterrupted;
  return applyRow(&code, info, row, current, cfa, caller, &callerIsInterrupted);
}

uintptr_t frunwind_functionStart(const FRUnwindRegisters* current, bool isInterrupted) {
  Reader code;
  FDEInfo info;
  Row row;
  if (rowOfFrame(current, isInterrupted, &code, &info, &row) != FRUW_STEPPED) return 0;
  return uintptr_t(info.pcBegin);
}

}  // extern "C"

namespace {

// Reads /proc/self/maps into a stack buffer and hands each mapping to visit(start, end, perms)
// until it answers true. False when the maps cannot be read.
template <typename Visit>
bool scanMappings(Visit visit) {
  int savedErrno = errno;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return false;
  }
  // Each line starts "start-end perms ...": a scan over the bytes that keeps its state, so a line
  // may span two reads.
  enum { kStart, kEnd, kPerms, kRest } state = kStart;
  uintptr_t start = 0, end = 0;
  char perms[3] = {};
  int permIndex = 0;
  bool done = false;
  char buffer[4096];
  while (!done) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; i++) {
      char c = buffer[i];
      switch (state) {
        case kStart:
        case kEnd: {
          if (c == '-' && state == kStart) {
            state = kEnd;
            break;
          }
          if (c == ' ' && state == kEnd) {
            state = kPerms;
            permIndex = 0;
            break;
          }
          int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (digit < 0) {
            state = kRest;
            break;
          }
          uintptr_t& value = state == kStart ? start : end;
          value = value * 16 + uintptr_t(digit);
          break;
        }
        case kPerms:
          perms[permIndex] = c;
          if (++permIndex == 3) {
            done = visit(start, end, perms);
            state = kRest;
          }
          break;
        case kRest:
          if (c == '\n') {
            state = kStart;
            start = end = 0;
          }
          break;
      }
    }
  }
  close(fd);
  errno = savedErrno;
  return true;
}

bool permitted(const char perms[3], const char need[3]) {
  for (int i = 0; i < 3; i++) {
    if (need[i] != '-' && need[i] != perms[i]) return false;
  }
  return true;
}

// The mappings as they stood when the environment was stopped: a crash report walks every
// thread's stack, and each walk would otherwise read the whole maps file for its bounds. Filled
// and cleared only by the thread that holds the stopped environment; the flag publishes it.
struct Mapping {
  uintptr_t start;
  uintptr_t end;
  char perms[3];
};
constexpr int kMaxMappings = 4096;
Mapping g_mappings[kMaxMappings];
int g_mappingCount = 0;
int g_mappingsValid = 0;
uint32_t g_lastRowsGeneration = 0;  // generations are never reused, so old rows never match

// The mapping of /proc/self/maps that holds address and has the permissions asked for: need is
// three characters matched against the start of the permissions field ("rw-" readable and
// writable, "--x" executable), '-' in need meaning any. From the snapshot when there is one, else
// read into a stack buffer. -1 when the maps cannot be read, 0 when no such mapping holds the
// address, 1 when one does.
int findMapping(uintptr_t address, const char need[3], uintptr_t* low, uintptr_t* high) {
  if (__atomic_load_n(&g_mappingsValid, __ATOMIC_ACQUIRE)) {
    // Sorted by address and disjoint: the last mapping starting at or below address.
    int lowIndex = 0, highIndex = g_mappingCount;
    while (lowIndex < highIndex) {
      int middle = (lowIndex + highIndex) / 2;
      if (g_mappings[middle].start <= address) {
        lowIndex = middle + 1;
      } else {
        highIndex = middle;
      }
    }
    if (lowIndex == 0) return 0;
    const Mapping& m = g_mappings[lowIndex - 1];
    if (address >= m.end || !permitted(m.perms, need)) return 0;
    *low = m.start;
    *high = m.end;
    return 1;
  }
  bool found = false;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const char perms[3]) {
    found = permitted(perms, need) && address >= start && address < end;
    if (found) {
      *low = start;
      *high = end;
    }
    return found;
  });
  if (!readable) return -1;
  return found ? 1 : 0;
}

}  // namespace

extern "C" {

void frunwind_snapshotMappings(void) {
  __atomic_store_n(&g_mappingsValid, 0, __ATOMIC_RELEASE);
  int count = 0;
  bool sorted = true;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const char perms[3]) {
    if (count == kMaxMappings) {
      count++;  // too many to hold: no snapshot, every look-up reads the maps
      return true;
    }
    if (count > 0 && start < g_mappings[count - 1].end) sorted = false;
    g_mappings[count].start = start;
    g_mappings[count].end = end;
    memcpy(g_mappings[count].perms, perms, 3);
    count++;
    return false;
  });
  uint32_t generation = ++g_lastRowsGeneration;
  if (generation == 0) generation = ++g_lastRowsGeneration;
  __atomic_store_n(&g_rowsGeneration, generation, __ATOMIC_RELEASE);
  if (!readable || !sorted || count > kMaxMappings) return;
  g_mappingCount = count;
  __atomic_store_n(&g_mappingsValid, 1, __ATOMIC_RELEASE);
}

void frunwind_releaseMappings(void) {
  __atomic_store_n(&g_mappingsValid, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&g_rowsGeneration, 0u, __ATOMIC_RELEASE);
}

bool frunwind_stackRegion(uintptr_t address, uintptr_t* low, uintptr_t* high) {
  return findMapping(address, "rw-", low, high) == 1;
}

int frunwind_isExecutable(uintptr_t address) {
  uintptr_t low, high;
  return findMapping(address, "--x", &low, &high);
}

}  // extern "C"
