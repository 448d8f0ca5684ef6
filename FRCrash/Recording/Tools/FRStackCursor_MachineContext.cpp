// Walks a thread's frame-pointer chain from its machine context. Every frame record is read with
// a safe copy, so a corrupt chain ends the walk instead of faulting. Crash-time code.
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"

#include "FRCrash/Recording/Tools/FRCPU.h"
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
} MachineContextCursor;

static_assert(sizeof(MachineContextCursor) <= sizeof(void*) * FRSC_CONTEXT_SIZE,
              "the walk state must fit in the cursor");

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
