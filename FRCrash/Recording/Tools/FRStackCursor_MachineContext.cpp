// Walks a thread's frame-pointer chain from its machine context. Every frame record is read with
// a safe copy, so a corrupt chain ends the walk instead of faulting. Crash-time code.
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRMemory.h"

namespace {

// A frame record as the frame-pointer convention lays it out: the caller's frame pointer, then
// the return address.
typedef struct FrameEntry {
  struct FrameEntry* previous;
  uintptr_t return_address;
} FrameEntry;

typedef struct {
  const FRMachineContext* machineContext;
  int maxStackDepth;
  FrameEntry currentFrame;
  uintptr_t instructionAddress;
  uintptr_t linkRegister;
  bool isPastFramePointer;
  bool checkedFrameless;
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
  FrameEntry frame;
  if (frmem_copySafely(reinterpret_cast<const void*>(frcpu_framePointer(machineContext)), &frame,
                       sizeof(frame)) &&
      frame.return_address == candidate) {
    return 0;
  }
  return candidate;
}

bool advanceCursor(FRStackCursor* cursor) {
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);
  uintptr_t nextAddress = 0;

  if (cursor->state.currentDepth >= context->maxStackDepth) {
    cursor->state.hasGivenUp = true;
    return false;
  }

  if (context->instructionAddress == 0) {
    context->instructionAddress = frcpu_instructionAddress(context->machineContext);
    nextAddress = context->instructionAddress;
    goto successfulExit;
  }

  if (!context->checkedFrameless) {
    context->checkedFrameless = true;
    nextAddress = framelessReturnAddress(context->machineContext);
    if (nextAddress != 0) goto successfulExit;
  }

  if (context->linkRegister == 0 && !context->isPastFramePointer) {
    // No link register on this processor: this yields nothing, and the walk goes on below.
    context->linkRegister = frcpu_linkRegister(context->machineContext);
    if (context->linkRegister != 0) {
      nextAddress = context->linkRegister;
      goto successfulExit;
    }
  }

  if (context->currentFrame.previous == nullptr) {
    if (context->isPastFramePointer) return false;
    context->currentFrame.previous =
        reinterpret_cast<FrameEntry*>(frcpu_framePointer(context->machineContext));
    context->isPastFramePointer = true;
  }

  if (!frmem_copySafely(context->currentFrame.previous, &context->currentFrame,
                        sizeof(context->currentFrame))) {
    return false;
  }
  if (context->currentFrame.previous == nullptr) return false;
  nextAddress = context->currentFrame.return_address;

successfulExit:
  if (nextAddress == 0) return false;
  cursor->stackEntry.address = nextAddress;
  cursor->state.currentDepth++;
  return true;
}

void resetCursor(FRStackCursor* cursor) {
  frsc_resetCursor(cursor);
  MachineContextCursor* context = reinterpret_cast<MachineContextCursor*>(cursor->context);
  context->currentFrame.previous = nullptr;
  context->currentFrame.return_address = 0;
  context->instructionAddress = 0;
  context->linkRegister = 0;
  context->isPastFramePointer = false;
  context->checkedFrameless = false;
}

// The first entry is the instruction address itself, not a return address: it is looked up as it
// is (one byte before it may lie in the previous function when the fault is at a function's
// first instruction). Every later entry is a return address and is looked up at the call.
bool symbolicate(FRStackCursor* cursor) {
  if (cursor->state.currentDepth != 1) return frsc_symbolicate(cursor);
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
  // The walk state was set before the storage was bound: reset it now.
  resetCursor(cursor);
}
