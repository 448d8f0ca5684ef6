// Crash-time code: async-signal-safe, no allocation, no locks.
// The expression evaluator of the call frame information: a small fixed stack machine for the
// operations the tables use in practice (the PLT's CFA, the signal trampoline's saved registers).
// Internal to the unwinder.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Tools/FRUnwind.h"
#include "FRCrash/Recording/Tools/FRUnwindReader.h"

namespace frunwind {

// Evaluates the expression block at block (its ULEB128 length first, read through code) over the
// frame's registers; memory it dereferences is read through stack. With pushCFA the CFA starts on
// the stack, as for a register's rule. False for an operation it does not know, an unknown
// register, a read that fails, a stack that over- or underflows, or more than a fixed number of
// operations; else the value on top of the stack at the end goes to *result.
bool evaluate(Reader* code, Reader* stack, uintptr_t block, const FRUnwindRegisters* registers,
              bool pushCFA, uint64_t cfa, uint64_t* result);

}  // namespace frunwind
