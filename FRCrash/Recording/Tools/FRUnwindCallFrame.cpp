// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state on the stack.
#include "FRCrash/Recording/Tools/FRUnwindCallFrame.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRDwarf.h"
#include "platform/dyld/Dyld.h"

using namespace frdwarf;

namespace frunwind {

namespace {

// ---------------------------------------------------------------------------------------------
// Finding the FDE.

// Reads a record's length and id; answers the address after the id field, or 0.
bool recordBounds(Stream* s, uintptr_t* idField, uintptr_t* end, uint64_t* id) {
  // A 32-bit length of 0xffffffff is the escape for a 64-bit length, which then follows in the
  // next eight bytes; the id is still read as 32 bits in both cases.
  uint64_t length = take<uint32_t>(s);
  if (length == 0xffffffffu) {
    length = take<uint64_t>(s);
  }
  // A zero length is the terminator of the table, not a record, so it is refused just as a failed
  // read is.
  if (!s->ok || length == 0) return false;
  *idField = s->position;
  *end = s->position + length;
  // The length counts from just after the length field. For example, idField 0x1000 and length
  // 0x18 give end 0x1018. A corrupt length that wraps the sum puts end below idField and is
  // refused.
  if (*end < *idField) return false;
  uint32_t id32 = take<uint32_t>(s);
  *id = id32;
  return s->ok;
}

// Fills info with the alignment factors, the return address register, the signal-frame flag and
// the CIE's instruction range. It hands back the pointer encoding its FDEs use and whether they
// carry augmentation data. Only versions 1, 3 and 4 are accepted.
bool parseCIE(Reader* reader, uintptr_t cieAddress, FDEInfo* info, uint8_t* fdeEncoding,
              bool* hasAugmentationData) {
  Stream s = {reader, cieAddress, true};
  uintptr_t idField, end;
  uint64_t id;
  // A CIE's id field is 0; any other value means cieAddress points at an FDE.
  if (!recordBounds(&s, &idField, &end, &id) || id != 0) return false;
  uint8_t version = take<uint8_t>(&s);
  if (version != 1 && version != 3 && version != 4) return false;
  char augmentation[8];
  int length = 0;
  for (;;) {
    char c = char(take<uint8_t>(&s));
    if (!s.ok) return false;
    if (c == '\0') break;
    // The augmentation string must fit in 8 bytes with its terminator. A longer one is refused
    // rather than cut short.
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
  // Version 1 stores the register in one byte, while later versions store it as ULEB128.
  info->returnAddressRegister = version == 1 ? take<uint8_t>(&s) : takeULEB(&s);
  info->isSignalFrame = false;
  *fdeEncoding = DW_EH_PE_absptr;
  *hasAugmentationData = false;
  // A leading 'z' means a length-prefixed data block follows. That length gives dataEnd, which is
  // what lets an unknown letter be skipped.
  if (augmentation[0] == 'z') {
    *hasAugmentationData = true;
    uint64_t dataLength = takeULEB(&s);
    uintptr_t dataEnd = s.position + dataLength;
    // Each letter after 'z' consumes its own field of the data, in the string's order.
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
          takeEncoded(&s, uint8_t(encoding & ~DW_EH_PE_indirect), 0);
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
    // Going to dataEnd whatever the letters consumed lands on the instructions even when the
    // fields fall short of the stated length.
    s.position = dataEnd;
  } else if (length > 0) {
    return false;  // an augmentation without data we cannot step over
  }
  // The instructions must begin inside the record.
  if (!s.ok || s.position > end) return false;
  info->cieInstructions = s.position;
  info->cieInstructionsEnd = end;
  return true;
}

// In an FDE the id field is the CIE pointer: a distance counted back from the id field itself.
bool parseFDE(Reader* reader, uintptr_t fdeAddress, FDEInfo* info) {
  Stream s = {reader, fdeAddress, true};
  uintptr_t idField, end;
  uint64_t id;
  if (!recordBounds(&s, &idField, &end, &id) || id == 0) return false;
  // For example, an id field at 0x2010 holding 0x48 puts the CIE at 0x1fc8.
  uintptr_t cieAddress = idField - uintptr_t(id);
  uint8_t encoding;
  bool hasAugmentationData;
  if (!parseCIE(reader, cieAddress, info, &encoding, &hasAugmentationData)) return false;
  info->pcBegin = takeEncoded(&s, encoding, 0);
  // The range is a length, not an address, so only the format bits of the encoding apply. For
  // example, pcBegin 0x4000 with range 0x120 covers [0x4000, 0x4120).
  uint64_t range = takeEncoded(&s, uint8_t(encoding & kPointerFormatMask), 0);
  info->pcEnd = info->pcBegin + range;
  // The FDE's own augmentation data is stepped over by its length, unread.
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
  // Gets the image's .eh_frame_hdr, checks version 1, and skips the .eh_frame pointer. It then
  // searches the sorted table, whose entries are pairs of int32 values relative to the header: a
  // function's first address and its FDE's address.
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
  // The .eh_frame pointer is not needed; it is read only to move past it, with the header as the
  // data-relative base.
  takeEncoded(&s, framePointerEncoding, header);
  if (countEncoding == DW_EH_PE_omit || tableEncoding != (DW_EH_PE_datarel | DW_EH_PE_sdata4)) {
    return FRUW_NO_INFO;  // no sorted table: left to the frame-pointer walk
  }
  uint64_t count = takeEncoded(&s, countEncoding, header);
  if (!s.ok || count == 0) return FRUW_NO_INFO;
  uintptr_t table = s.position;
  uint64_t low = 0;
  uint64_t high = count;  // the answer is in [low, high)
  int32_t entry[2];
  // For example, with count 5, entries at header+0x100 through +0x500, and address header+0x350:
  // middle 2 (0x300 is at or below) sets low 2; middle 3 (0x400 is above) sets high 3; the search
  // stops at low 2.
  while (high - low > 1) {
    uint64_t middle = low + (high - low) / 2;
    // Only each entry's first word, the initial location, is needed while searching.
    if (!readBytes(reader, table + middle * 8, entry, 4)) return FRUW_FAILED;
    if (header + intptr_t(entry[0]) <= address) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (!readBytes(reader, table + low * 8, entry, 8)) return FRUW_FAILED;
  // low stays 0 when the address lies below every entry, so that entry is checked again here.
  if (header + intptr_t(entry[0]) > address) return FRUW_NO_INFO;
  if (!parseFDE(reader, header + intptr_t(entry[1]), info)) return FRUW_FAILED;
  // The nearest FDE may end before the address, as in a gap between functions.
  if (address < info->pcBegin || address >= info->pcEnd) return FRUW_NO_INFO;
  return FRUW_STEPPED;
}

// ---------------------------------------------------------------------------------------------
// Running the instructions: the row, how to find the CFA and each register of the caller.

constexpr int kRememberDepth = 6;
// The cap ends the loop on corrupt or endless instruction streams.
constexpr int kMaxInstructions = 4096;

// A factored offset; corrupt tables may make it overflow, which wraps instead of being undefined.
int64_t scaled(uint64_t value, int64_t factor) {
  // The multiply is unsigned and the result is cast back, so negative factors still work. For
  // example, value 2 with factor -8 gives -16.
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
  // location starts at pcBegin, and each row holds from its location onward. An advance past
  // target returns with the row that held at target. For the CIE's run, target is UINT64_MAX and
  // initial is null.
  Stream s = {reader, start, true};
  uint64_t location = info->pcBegin;
  Row remembered[kRememberDepth];
  int rememberedCount = 0;
  for (int n = 0; s.position < end && n < kMaxInstructions; n++) {
    uint8_t op = take<uint8_t>(&s);
    if (!s.ok) return false;
    // The three primary opcodes keep their operand in the low six bits; every other opcode has
    // those bits as part of its own value.
    uint8_t low = op & kCallFrameOperandMask;
    switch (op & kCallFramePrimaryMask) {
      case DW_CFA_advance_loc:
        // For example, with codeAlignment 1, location 0x4000 and an advance of 4, location becomes
        // 0x4004; a target of 0x4003 stops here with the row of 0x4000.
        location += low * info->codeAlignment;
        if (location > target) return true;
        continue;
      case DW_CFA_offset:
        setRule(row, low, kOffset, scaled(takeULEB(&s), info->dataAlignment));
        continue;
      case DW_CFA_restore:
        // Restoring needs the CIE's initial row; during the CIE's own run there is none, so
        // restore is refused.
        if (initial == nullptr) return false;
        if (low < FRUW_REGISTER_COUNT) row->rules[low] = initial->rules[low];
        continue;
      default:
        break;
    }
    switch (op) {
      case DW_CFA_nop:
        break;
      case DW_CFA_set_loc:
        location = takeEncoded(&s, DW_EH_PE_absptr, 0);
        // Returning s.ok requires the advance's operand to have been read whole.
        if (location > target) return s.ok;
        break;
      case DW_CFA_advance_loc1:
        location += take<uint8_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case DW_CFA_advance_loc2:
        location += take<uint16_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case DW_CFA_advance_loc4:
        location += take<uint32_t>(&s) * info->codeAlignment;
        if (location > target) return s.ok;
        break;
      case DW_CFA_offset_extended: {
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kOffset, scaled(takeULEB(&s), info->dataAlignment));
        break;
      }
      case DW_CFA_restore_extended: {
        uint64_t reg = takeULEB(&s);
        if (initial == nullptr) return false;
        if (reg < FRUW_REGISTER_COUNT) row->rules[reg] = initial->rules[reg];
        break;
      }
      case DW_CFA_undefined:
        setRule(row, takeULEB(&s), kUndefined, 0);
        break;
      case DW_CFA_same_value:
        setRule(row, takeULEB(&s), kSameValue, 0);
        break;
      case DW_CFA_register: {
        uint64_t reg = takeULEB(&s);
        uint64_t from = takeULEB(&s);
        if (from >= FRUW_REGISTER_COUNT) return false;
        setRule(row, reg, kRegister, int64_t(from));
        break;
      }
      case DW_CFA_remember_state:
        // Nesting deeper than kRememberDepth fails the row instead of overrunning the array.
        if (rememberedCount >= kRememberDepth) return false;
        remembered[rememberedCount++] = *row;
        break;
      case DW_CFA_restore_state:
        if (rememberedCount == 0) return false;
        *row = remembered[--rememberedCount];
        break;
      case DW_CFA_def_cfa:
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        // Unlike the _sf forms, this offset is not multiplied by dataAlignment.
        row->cfaOffset = int64_t(takeULEB(&s));
        break;
      case DW_CFA_def_cfa_register:
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        break;
      case DW_CFA_def_cfa_offset:
        row->cfaOffset = int64_t(takeULEB(&s));
        break;
      case DW_CFA_def_cfa_expression: {  // the block's address, its length first
        row->cfaIsExpression = true;
        // While cfaIsExpression holds, cfaOffset carries the block's address, which frunwind_step
        // hands to evaluate.
        row->cfaOffset = int64_t(s.position);
        uint64_t length = takeULEB(&s);
        s.position += length;
        break;
      }
      case DW_CFA_expression:
      case DW_CFA_val_expression: {
        uint64_t reg = takeULEB(&s);
        // As with the CFA expression, the rule's value is the address of the block's length, so
        // the block is read later from the tables.
        uintptr_t block = s.position;
        uint64_t length = takeULEB(&s);
        s.position += length;
        setRule(row, reg, op == DW_CFA_expression ? kExpression : kValExpression, int64_t(block));
        break;
      }
      case DW_CFA_offset_extended_sf: {
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kOffset, scaled(uint64_t(takeSLEB(&s)), info->dataAlignment));
        break;
      }
      case DW_CFA_def_cfa_sf:
        row->cfaIsExpression = false;
        row->cfaRegister = uint8_t(takeULEB(&s));
        row->cfaOffset = scaled(uint64_t(takeSLEB(&s)), info->dataAlignment);
        break;
      case DW_CFA_def_cfa_offset_sf:
        row->cfaOffset = scaled(uint64_t(takeSLEB(&s)), info->dataAlignment);
        break;
      case DW_CFA_val_offset: {
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kValOffset, scaled(takeULEB(&s), info->dataAlignment));
        break;
      }
      case DW_CFA_val_offset_sf: {
        uint64_t reg = takeULEB(&s);
        setRule(row, reg, kValOffset, scaled(uint64_t(takeSLEB(&s)), info->dataAlignment));
        break;
      }
      // The argument size does not change the CFA or any saved register; it is read only to move
      // past it.
      case DW_CFA_GNU_args_size:
        takeULEB(&s);
        break;
      case DW_CFA_GNU_negative_offset_extended: {
        uint64_t reg = takeULEB(&s);
        // Negating with 0 - x wraps, and scaled turns the result into a negative offset.
        setRule(row, reg, kOffset, scaled(0 - takeULEB(&s), info->dataAlignment));
        break;
      }
      default:
        // The operand length of an unknown opcode cannot be known, so the stream cannot be
        // followed any further.
        return false;
    }
    if (!s.ok) return false;
  }
  // A run stopped by the instruction cap leaves position short of end and fails.
  return s.ok && s.position >= end;
}

}  // namespace

// The CIE's and FDE's instructions run up to lookup: the row that holds there.
FRUnwindResult computeRow(Reader* code, uintptr_t lookup, FDEInfo* info, Row* row) {
  FRUnwindResult found = findFDE(code, lookup, info);
  if (found != FRUW_STEPPED) return found;
  // Rules are indexed by returnAddressRegister later on, so an index outside the array is refused
  // here.
  if (info->returnAddressRegister >= FRUW_REGISTER_COUNT) return FRUW_FAILED;
  memset(row, 0, sizeof *row);
  // The CIE's instructions run to their end with no target and no initial row; the row they leave
  // is the one that holds at pcBegin.
  if (!runInstructions(code, info->cieInstructions, info->cieInstructionsEnd, info, UINT64_MAX, row,
                       nullptr)) {
    return FRUW_FAILED;
  }
  // This copy is what DW_CFA_restore and DW_CFA_restore_extended go back to during the FDE's run.
  Row initial = *row;
  if (!runInstructions(code, info->instructions, info->instructionsEnd, info, lookup, row,
                       &initial)) {
    return FRUW_FAILED;
  }
  return FRUW_STEPPED;
}

}  // namespace frunwind
