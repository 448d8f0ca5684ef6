// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state on the stack.
// One frame step by the call frame information: the row that holds at the instruction address
// (FRUnwindCallFrame, kept while the environment is stopped), then the CFA and the caller's
// registers computed from it.
#include "FRCrash/Recording/Tools/FRUnwind.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRUnwindCallFrame.h"
#include "FRCrash/Recording/Tools/FRUnwindExpression.h"
#include "FRCrash/Recording/Tools/FRUnwindReader.h"

using namespace frunwind;

namespace {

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

FRUnwindResult rowFor(Reader* code, uintptr_t lookup, FDEInfo* info, Row* row) {
  uint32_t generation = keptGeneration();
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
