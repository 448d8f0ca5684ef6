// Crash-time code: async-signal-safe, no allocation, no locks.
// Walks a thread's stack from its machine context: by the call frame information of the code
// where the tables cover it, by the frame-pointer chain where they do not, and as a last resort by
// a scan of the stack for a return address (marked as such on the entry). Every byte is read with
// a safe copy, so a corrupt stack ends the walk instead of faulting.
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRUnwind.h"
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
#include "platform/dyld/Dyld.h"

namespace {

// Saved register sets that switch stacks (signal frames, from an alternate signal stack to the
// interrupted one) are allowed this many times in one walk.
constexpr int kMaxStackSwitches = 4;
// A stack scan looks this many words above the frame's stack pointer (a frame's locals rarely
// exceed it), and finds at most this many frames of one walk.
constexpr int kScanWords = 2048;
constexpr int kMaxScannedFrames = 16;

typedef struct {
  const FRMachineContext* machineContext;
  int maxStackDepth;
  FRUnwindRegisters registers;  // of the frame the current entry names
  uintptr_t stackLow;           // the mapping that holds the current stack pointer
  uintptr_t stackHigh;
  int stackSwitches;
  int scannedFrames;
  bool started;
  bool isInterrupted;      // the current entry's address was interrupted, not a return address
  bool checkedFrameless;   // the top-of-stack return address was tried for the first frame
  bool startsOutsideCode;  // the first address is 0 or in no executable mapping
  bool framePointersOnly;
} MachineContextCursor;

static_assert(sizeof(MachineContextCursor) <= sizeof(void*) * FRSC_CONTEXT_SIZE,
              "the walk state must fit in the cursor");

// Where a call instruction that ends just before returnAddress transfers control to: direct calls
// (E8 rel32), calls through a GOT slot (FF 15 rel32), and direct calls to a PLT entry that jumps
// through its GOT slot (FF 25 rel32, optionally behind ENDBR64 and a BND prefix). 0 when unknown.
uintptr_t callTarget(uintptr_t returnAddress) {
  uint8_t code[6];
  if (returnAddress < sizeof(code) ||
      !frmem_copySafely(reinterpret_cast<const void*>(returnAddress - 6), code, 6)) {
    return 0;
  }
  int32_t displacement;
  if (code[0] == 0xFF && code[1] == 0x15) {
    memcpy(&displacement, code + 2, 4);
    uintptr_t target = 0;
    frmem_copySafely(reinterpret_cast<const void*>(returnAddress + displacement), &target,
                     sizeof(target));
    return target;
  }
  if (code[1] != 0xE8) return 0;
  memcpy(&displacement, code + 2, 4);
  uintptr_t target = returnAddress + uintptr_t(intptr_t(displacement));
  uint8_t stub[11];
  if (!frmem_copySafely(reinterpret_cast<const void*>(target), stub, sizeof(stub))) return target;
  const uint8_t* jump = stub;
  if (jump[0] == 0xF3 && jump[1] == 0x0F && jump[2] == 0x1E && jump[3] == 0xFA) jump += 4;
  if (jump[0] == 0xF2) jump++;
  if (jump[0] == 0xFF && jump[1] == 0x25) {
    memcpy(&displacement, jump + 2, 4);
    uintptr_t slot = target + uintptr_t(jump + 6 - stub) + uintptr_t(intptr_t(displacement));
    uintptr_t resolved = 0;
    if (frmem_copySafely(reinterpret_cast<const void*>(slot), &resolved, sizeof(resolved))) {
      return resolved;
    }
  }
  return target;
}

// Whether the bytes before returnAddress end in a near call: E8 rel32, or FF /2 with any of its
// register and memory operands (a call through a register, a pointer in memory, a GOT slot).
bool followsCall(uintptr_t returnAddress) {
  uint8_t code[7];
  if (returnAddress < sizeof(code) ||
      !frmem_copySafely(reinterpret_cast<const void*>(returnAddress - sizeof(code)), code,
                        sizeof(code))) {
    return false;
  }
  const uint8_t* end = code + sizeof(code);
  if (end[-5] == 0xE8) return true;
  static const int kLengths[] = {2, 3, 4, 6, 7};
  for (int length : kLengths) {
    const uint8_t* call = end - length;
    if (call[0] != 0xFF || ((call[1] >> 3) & 7) != 2) continue;
    int mod = call[1] >> 6, rm = call[1] & 7;
    int encoded = 2;
    if (mod != 3 && rm == 4) {
      encoded++;  // a SIB byte
      if (mod == 0 && (call[2] & 7) == 5) encoded += 4;
    }
    if (mod == 0 && rm == 5) encoded += 4;  // RIP-relative
    if (mod == 1) encoded += 1;
    if (mod == 2) encoded += 4;
    if (encoded == length) return true;
  }
  return false;
}

// Whether address lies in an executable segment of a loaded image, by the image list alone.
bool inImageCode(uintptr_t address) {
  dyld_image_info_t image;
  if (address == 0 || !dyld_image_containing_address(address, &image)) return false;
  const ElfW(Phdr)* phdrs = reinterpret_cast<const ElfW(Phdr)*>(
      reinterpret_cast<uintptr_t>(image.header) + image.header->e_phoff);
  uintptr_t unslid = address - uintptr_t(image.slide);
  for (int i = 0; i < image.header->e_phnum; i++) {
    if (phdrs[i].p_type == PT_LOAD && (phdrs[i].p_flags & PF_X) && unslid >= phdrs[i].p_vaddr &&
        unslid - phdrs[i].p_vaddr < phdrs[i].p_memsz) {
      return true;
    }
  }
  return false;
}

// Code outside the images (generated at run time) is found in the process's mappings. 1 code,
// 0 not, -1 unknown (the mappings cannot be read).
int isCode(uintptr_t address) {
  if (address == 0) return 0;
  if (inImageCode(address)) return 1;
  return frunwind_isExecutable(address);
}

// A call through a null or stray function pointer faults at the bad address itself, before the
// callee ran a single instruction: the return address the call pushed is the word at the top of
// the stack, and every other register is still the caller's. It is taken only when it points
// into executable code just after a call instruction.
uintptr_t returnAddressOfBadCall(const FRUnwindRegisters* registers) {
  uintptr_t candidate = 0;
  if (!frmem_copySafely(reinterpret_cast<const void*>(registers->value[FRUW_RSP]), &candidate,
                        sizeof(candidate))) {
    return 0;
  }
  if (isCode(candidate) != 1 || !followsCall(candidate)) return 0;
  return candidate;
}

// A function that calls nothing may set up no frame (the compiler leaves it out even with frame
// pointers kept), and a fault in a function's first instructions comes before its frame exists.
// The return address into its caller is then the word at the top of the stack, and the frame
// pointer still holds the caller's frame: a plain frame-pointer walk loses the caller. The word
// is taken only when it is provably that return address: the instruction before it calls the
// very function that holds the instruction address, and it is not already the return address
// of the frame the frame pointer names.
uintptr_t framelessReturnAddress(const FRMachineContext* machineContext) {
  uintptr_t candidate = 0;
  if (!frmem_copySafely(reinterpret_cast<const void*>(frcpu_stackPointer(machineContext)),
                        &candidate, sizeof(candidate))) {
    return 0;
  }
  Dl_info info;
  if (!frdl_dladdr(frcpu_instructionAddress(machineContext), &info) || info.dli_saddr == nullptr) {
    return 0;
  }
  if (callTarget(candidate) != reinterpret_cast<uintptr_t>(info.dli_saddr)) return 0;
  uintptr_t frame[2];
  if (frmem_copySafely(reinterpret_cast<const void*>(frcpu_framePointer(machineContext)), frame,
                       sizeof(frame)) &&
      frame[1] == candidate) {
    return 0;
  }
  return candidate;
}

// The stack region a stack pointer lies in. Where none is found (a hand-made context, or
// /proc unreadable) the walk is held to a strictly rising stack pointer alone, which still ends
// every chain.
void findStackRegion(MachineContextCursor* context, uintptr_t stackPointer) {
  if (!frunwind_stackRegion(stackPointer, &context->stackLow, &context->stackHigh)) {
    context->stackLow = 0;
    context->stackHigh = UINTPTR_MAX;
  }
}

// One frame by the frame-pointer convention: the frame record at rbp holds the caller's rbp and
// the return address. The record must lie at or above the stack pointer.
bool frameRecordStep(const FRUnwindRegisters* current, FRUnwindRegisters* caller) {
  if (!(current->known & (1u << FRUW_RBP))) return false;
  uintptr_t record = current->value[FRUW_RBP];
  if (record < current->value[FRUW_RSP] || record > UINTPTR_MAX - 16) return false;
  uintptr_t words[2];
  if (!frmem_copySafely(reinterpret_cast<const void*>(record), words, sizeof(words))) return false;
  *caller = *current;
  caller->value[FRUW_RBP] = words[0];
  caller->value[FRUW_RIP] = words[1];
  caller->value[FRUW_RSP] = record + 16;
  return true;
}

// The last resort, when neither the call frame information nor the frame-pointer chain gives the
// caller because the frame pointer is unknown: a thread that could not be stopped, of which only
// the stack pointer and the instruction address are known, sitting in a function whose CFA is
// defined by the frame pointer that no frame below saved. With the frame pointer known, a failed
// step means the stack ends there (a zero frame pointer marks the thread's first frame) or is
// corrupt, and a scan would only add guesses past it.
// The words above the frame's stack pointer are scanned for the frame's return address: a word is
// taken only when it points into the code of a loaded image right after a call instruction. Of
// those, the first whose call may have entered the frame's function wins: a direct call to that
// very function, or a call whose target cannot be told (through a register or memory). A word after
// a call that provably went elsewhere is a stale one of an earlier call, and is taken only when
// nothing else is found (a tail call also leaves one). The frame's call frame information, where
// there is some, then recovers the registers it saved from the CFA the word implies.
bool scanStep(MachineContextCursor* context, FRUnwindRegisters* caller) {
  const FRUnwindRegisters& current = context->registers;
  if (context->framePointersOnly || context->scannedFrames >= kMaxScannedFrames ||
      (current.known & (1u << FRUW_RBP)) || !(current.known & (1u << FRUW_RSP)) ||
      !(current.known & (1u << FRUW_RIP))) {
    return false;
  }
  uintptr_t function = frunwind_functionStart(&current, context->isInterrupted);
  if (function == 0) {
    Dl_info info;
    uintptr_t pc = current.value[FRUW_RIP];
    if (frdl_dladdr(context->isInterrupted ? pc : pc - 1, &info)) {
      function = reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
  }
  uintptr_t from = current.value[FRUW_RSP];
  if (from & 7) return false;
  uintptr_t limit = context->stackHigh;
  if (limit - from > uintptr_t(kScanWords) * 8 || limit < from) {
    limit = from + uintptr_t(kScanWords) * 8;
    if (limit < from) return false;
  }
  uintptr_t found = 0, fallback = 0, foundWord = 0, fallbackWord = 0;
  uintptr_t words[64];
  for (uintptr_t at = from; at + 8 <= limit && found == 0;) {
    size_t count = sizeof(words) / 8;
    if ((limit - at) / 8 < count) count = (limit - at) / 8;
    if (!frmem_copySafely(reinterpret_cast<const void*>(at), words, int(count * 8))) break;
    for (size_t i = 0; i < count; i++, at += 8) {
      uintptr_t word = words[i];
      if (word < 4096 || !inImageCode(word) || !followsCall(word)) continue;
      uintptr_t target = callTarget(word);
      if (function == 0 || target == 0 || target == function) {
        found = at;
        foundWord = word;
        break;
      }
      if (fallback == 0) {
        fallback = at;
        fallbackWord = word;
      }
    }
  }
  if (found == 0) {
    found = fallback;
    foundWord = fallbackWord;
  }
  if (found == 0) return false;
  if (frunwind_stepFromReturnAddressSlot(&current, context->isInterrupted, found, caller) !=
          FRUW_STEPPED ||
      caller->value[FRUW_RIP] != foundWord || caller->value[FRUW_RSP] <= found) {
    // Nothing more to learn from the tables: the caller's registers are the frame's, but for
    // its stack pointer and instruction address.
    *caller = current;
    caller->value[FRUW_RIP] = foundWord;
    caller->value[FRUW_RSP] = found + 8;
  }
  context->scannedFrames++;
  return true;
}

bool advanceCursor(FRStackCursor* cursor) {
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);

  if (cursor->state.currentDepth >= context->maxStackDepth) {
    cursor->state.hasGivenUp = true;
    return false;
  }

  if (!context->started) {
    context->started = true;
    frunwind_registersFromThreadState(&context->machineContext->machineContext.__ss,
                                      &context->registers);
    if (frmc_hasPartialRegisters(context->machineContext)) {
      // A thread that could not be stopped: the kernel told its stack pointer and instruction
      // address, and the other registers are unknown, not zero. The walk recovers those that the
      // frames saved on the stack as it goes.
      context->registers.known = (1u << FRUW_RSP) | (1u << FRUW_RIP);
    }
    context->isInterrupted = true;
    findStackRegion(context, context->registers.value[FRUW_RSP]);
    // An instruction address outside any code (a call through a null or stray pointer) is still
    // the first frame, as it is what faulted; the walk goes on from its caller.
    uintptr_t address = context->registers.value[FRUW_RIP];
    context->startsOutsideCode = isCode(address) == 0;
    cursor->stackEntry.address = address;
    cursor->state.currentDepth++;
    return true;
  }

  FRUnwindRegisters caller;
  bool callerIsInterrupted = false;
  uintptr_t badCallReturn = 0;
  if (context->startsOutsideCode && cursor->state.currentDepth == 1) {
    badCallReturn = returnAddressOfBadCall(&context->registers);
  }
  FRUnwindResult result = FRUW_STEPPED;
  bool scanned = false;
  if (badCallReturn != 0) {
    caller = context->registers;
    caller.value[FRUW_RIP] = badCallReturn;
    caller.value[FRUW_RSP] = context->registers.value[FRUW_RSP] + 8;
  } else {
    result = context->framePointersOnly ? FRUW_NO_INFO
                                        : frunwind_step(&context->registers, context->isInterrupted,
                                                        &caller, &callerIsInterrupted);
  }
  if (result == FRUW_OUTERMOST) return false;
  if (result != FRUW_STEPPED) {
    // No usable call frame information: code without tables, or tables that could not be read.
    callerIsInterrupted = false;
    bool stepped = false;
    if (!context->checkedFrameless && cursor->state.currentDepth == 1) {
      context->checkedFrameless = true;
      uintptr_t returnAddress = framelessReturnAddress(context->machineContext);
      if (returnAddress != 0) {
        caller = context->registers;
        caller.value[FRUW_RIP] = returnAddress;
        caller.value[FRUW_RSP] = context->registers.value[FRUW_RSP] + 8;
        stepped = true;
      }
    }
    if (!stepped && !frameRecordStep(&context->registers, &caller)) {
      if (!scanStep(context, &caller)) return false;
      scanned = true;
    }
  }
  if (!(caller.known & (1u << FRUW_RIP)) || !(caller.known & (1u << FRUW_RSP))) return false;

  // Every frame must lie strictly closer to the stack's base than the one it was called from, and
  // on the same stack: so a chain that points back at itself, or anywhere but up the stack, ends
  // the walk. Only a signal frame may lead to another stack, a bounded number of times.
  uintptr_t stackPointer = caller.value[FRUW_RSP];
  bool inRegion = stackPointer >= context->stackLow && stackPointer <= context->stackHigh;
  if (inRegion) {
    if (stackPointer <= context->registers.value[FRUW_RSP]) return false;
  } else {
    if (!callerIsInterrupted || context->stackSwitches >= kMaxStackSwitches) return false;
    context->stackSwitches++;
    findStackRegion(context, stackPointer);
  }

  uintptr_t nextAddress = caller.value[FRUW_RIP];
  if (nextAddress == 0) return false;
  context->registers = caller;
  context->isInterrupted = callerIsInterrupted;
  cursor->stackEntry.address = nextAddress;
  cursor->stackEntry.foundByStackScan = scanned;
  cursor->state.currentDepth++;
  return true;
}

void resetCursor(FRStackCursor* cursor) {
  frsc_resetCursor(cursor);
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);
  memset(&context->registers, 0, sizeof(context->registers));
  context->stackLow = 0;
  context->stackHigh = UINTPTR_MAX;
  context->stackSwitches = 0;
  context->scannedFrames = 0;
  context->started = false;
  context->isInterrupted = false;
  context->checkedFrameless = false;
  context->startsOutsideCode = false;
}

// An interrupted address (the first entry, or the one below a signal frame) is looked up as it
// is: one byte before it may lie in the previous function when the fault is at a function's first
// instruction. Every other entry is a return address and is looked up at the call.
bool symbolicate(FRStackCursor* cursor) {
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);
  if (!context->isInterrupted) return frsc_symbolicate(cursor);
  uintptr_t address = cursor->stackEntry.address;
  cursor->stackEntry.address = address + 1;
  bool found = frsc_symbolicate(cursor);
  cursor->stackEntry.address = address;
  return found;
}

}  // namespace

extern "C" void frsc_initWithMachineContext(FRStackCursor* cursor, int maxStackDepth,
                                            const FRMachineContext* machineContext) {
  frsc_initCursor(cursor, resetCursor, advanceCursor);
  cursor->symbolicate = symbolicate;
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);
  context->machineContext = machineContext;
  context->maxStackDepth = maxStackDepth;
  context->framePointersOnly = false;
  // The walk state was set before the storage was bound: reset it now.
  resetCursor(cursor);
}

extern "C" void frsc_initWithMachineContextFramePointers(FRStackCursor* cursor, int maxStackDepth,
                                                         const FRMachineContext* machineContext) {
  frsc_initWithMachineContext(cursor, maxStackDepth, machineContext);
  reinterpret_cast<MachineContextCursor*>(cursor->context)->framePointersOnly = true;
}
