// Crash-time code: async-signal-safe, no allocation, no locks.
// The call frame interpreter: finds the FDE that covers an address by binary search in its image's
// .eh_frame_hdr, parses the FDE and its CIE, and runs the CIE's and then the FDE's instructions up
// to the address. The result is the row that holds there: how to find the CFA and each register of
// the caller. Applying the row to a frame's registers is the step's business (FRUnwind.cpp).
// Internal to the unwinder.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Tools/FRUnwind.h"
#include "FRCrash/Recording/Tools/FRUnwindReader.h"

namespace frunwind {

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

// The row that holds at lookup (an instruction address) and the FDE it came from. FRUW_NO_INFO
// when no call frame information covers the address, FRUW_FAILED when the tables cannot be read
// or make no sense.
FRUnwindResult computeRow(Reader* code, uintptr_t lookup, FDEInfo* info, Row* row);

}  // namespace frunwind
