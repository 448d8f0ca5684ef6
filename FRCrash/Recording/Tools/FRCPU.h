// Crash-time code: async-signal-safe, no allocation, no locks.
// The x86-64 processor as the crash report sees it: register names, values and the special
// registers of a machine context.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/Tools/FRMachineContext.h"

#ifdef __cplusplus
extern "C" {
#endif

// "x86_64".
const char* frcpu_currentArch(void);

uintptr_t frcpu_framePointer(const FRMachineContext* context);
uintptr_t frcpu_stackPointer(const FRMachineContext* context);
uintptr_t frcpu_instructionAddress(const FRMachineContext* context);
// There is no link register on this processor: always 0.
uintptr_t frcpu_linkRegister(const FRMachineContext* context);
uintptr_t frcpu_faultAddress(const FRMachineContext* context);
// -1: the stack grows downwards.
int frcpu_stackGrowDirection(void);

// 21 general registers, "rax" .. "gs"; register n is the n-th word of the thread state.
int frcpu_numRegisters(void);
// NULL (silently) for numbers outside 0..20.
const char* frcpu_registerName(int regNumber);
// Logs "Invalid register number: %d" and answers 0 outside 0..20.
uint64_t frcpu_registerValue(const FRMachineContext* context, int regNumber);

// 3 exception registers: "trapno", "err", "faultvaddr". Outside 0..2 both log
// "Invalid register number: %d" and answer NULL / 0.
int frcpu_numExceptionRegisters(void);
const char* frcpu_exceptionRegisterName(int regNumber);
uint64_t frcpu_exceptionRegisterValue(const FRMachineContext* context, int regNumber);

// Reads the thread state and the exception state of the context's thread, and says in
// registersCaptured whether they were read. A thread that is not stopped has none to give; that is
// an expected state, not logged.
void frcpu_getState(FRMachineContext* context);

#ifdef __cplusplus
}
#endif
