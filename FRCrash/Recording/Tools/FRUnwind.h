// Crash-time code: async-signal-safe, no allocation, no locks.
// Fixed-size state on the stack.
// Steps one x86-64 frame by the call frame information of the image that holds its code
// (.eh_frame through .eh_frame_hdr, found through the lock-free image list). Every byte of the
// unwind tables and of the stack is read through the safe memory copy, so a corrupt table or stack
// ends a walk instead of faulting.
//
// The parts, each a unit of its own: FRUnwindReader (reads of tables and stacks, LEB128 and
// encoded pointers), FRUnwindCallFrame (finding the FDE and running its instructions to the row
// for an address), FRUnwindExpression (the expression evaluator), FRDwarf.h (the formats' opcode
// names); this unit applies a row to a frame's registers. FRUnwindMappings answers the stack
// cursors' questions about the process's mappings.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers in the unwind tables' numbering: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp,
// 7 rsp, 8-15 r8-r15, 16 the instruction address.
#define FRUW_REGISTER_COUNT 17
#define FRUW_RBP 6
#define FRUW_RSP 7
#define FRUW_RIP 16

typedef struct {
  uint64_t value[FRUW_REGISTER_COUNT];
  // Bit n set: value[n] holds the register's real value. A step passes on what it cannot recover
  // as unknown, so that no rule is ever applied to a register that merely reads as zero.
  uint32_t known;
} FRUnwindRegisters;

typedef enum {
  FRUW_STEPPED = 0,    // the caller's registers were computed
  FRUW_OUTERMOST = 1,  // the tables say the frame has no caller (the thread's first frame)
  FRUW_NO_INFO = 2,    // no call frame information covers the instruction address
  FRUW_FAILED = 3,     // the information or the stack could not be read, or made no sense
} FRUnwindResult;

// The registers of a thread state (all known).
void frunwind_registersFromThreadState(const x86_thread_state64_t* state,
                                       FRUnwindRegisters* registers);

// Computes the caller's registers. isInterrupted says the instruction address was interrupted
// (the thread's first frame, or the frame below a signal frame) rather than being a return
// address: it is then looked up as it is, not one byte back. callerIsInterrupted answers whether
// the frame stepped over was a signal frame, whose caller was interrupted in its turn.
FRUnwindResult frunwind_step(const FRUnwindRegisters* current, bool isInterrupted,
                             FRUnwindRegisters* caller, bool* callerIsInterrupted);

// The caller's registers when the frame's return address is taken to be the word at
// returnAddressSlot (what a scan of the stack found, when the CFA cannot be computed because the
// register it is defined by is unknown): the CFA is then the slot less the return address's offset
// from it, and every register the frame saved is read back from there as frunwind_step does, so
// that the callee-saved registers (rbp among them) are known again above it. FRUW_NO_INFO where no
// call frame information covers the address; FRUW_FAILED where the return address is not saved at
// a fixed offset from the CFA or a saved register cannot be read.
FRUnwindResult frunwind_stepFromReturnAddressSlot(const FRUnwindRegisters* current,
                                                  bool isInterrupted, uintptr_t returnAddressSlot,
                                                  FRUnwindRegisters* caller);

// The first address of the function whose call frame information covers the frame's instruction
// address (looked up as frunwind_step does); 0 when none does.
uintptr_t frunwind_functionStart(const FRUnwindRegisters* current, bool isInterrupted);

#ifdef __cplusplus
}
#endif
