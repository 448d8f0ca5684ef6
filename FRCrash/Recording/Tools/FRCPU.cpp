// The x86-64 register layer. Crash-time code.
#include "FRCrash/Recording/Tools/FRCPU.h"

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "platform/mach/Mach.h"

namespace {

const char* const kRegisterNames[] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",    "rsp", "r8", "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs",  "fs", "gs",
};
constexpr int kNumRegisters = sizeof(kRegisterNames) / sizeof(kRegisterNames[0]);

const char* const kExceptionRegisterNames[] = {"trapno", "err", "faultvaddr"};
constexpr int kNumExceptionRegisters =
    sizeof(kExceptionRegisterNames) / sizeof(kExceptionRegisterNames[0]);

}  // namespace

extern "C" {

const char* frcpu_currentArch(void) {
  return "x86_64";
}

uintptr_t frcpu_framePointer(const FRMachineContext* context) {
  return context->machineContext.__ss.__rbp;
}
uintptr_t frcpu_stackPointer(const FRMachineContext* context) {
  return context->machineContext.__ss.__rsp;
}
uintptr_t frcpu_instructionAddress(const FRMachineContext* context) {
  return context->machineContext.__ss.__rip;
}
uintptr_t frcpu_linkRegister(const FRMachineContext*) {
  return 0;
}
uintptr_t frcpu_faultAddress(const FRMachineContext* context) {
  return context->machineContext.__es.__faultvaddr;
}
int frcpu_stackGrowDirection(void) {
  return -1;
}

int frcpu_numRegisters(void) {
  return kNumRegisters;
}

const char* frcpu_registerName(int regNumber) {
  if (regNumber < 0 || regNumber >= kNumRegisters) return nullptr;
  return kRegisterNames[regNumber];
}

uint64_t frcpu_registerValue(const FRMachineContext* context, int regNumber) {
  if (regNumber < 0 || regNumber >= kNumRegisters) {
    FRLOG_ERROR("Invalid register number: %d", regNumber);
    return 0;
  }
  // The thread state is the 21 registers in this order, one 64-bit word each.
  const uint64_t* words = &context->machineContext.__ss.__rax;
  return words[regNumber];
}

int frcpu_numExceptionRegisters(void) {
  return kNumExceptionRegisters;
}

const char* frcpu_exceptionRegisterName(int regNumber) {
  if (regNumber < 0 || regNumber >= kNumExceptionRegisters) {
    FRLOG_ERROR("Invalid register number: %d", regNumber);
    return nullptr;
  }
  return kExceptionRegisterNames[regNumber];
}

uint64_t frcpu_exceptionRegisterValue(const FRMachineContext* context, int regNumber) {
  switch (regNumber) {
    case 0:
      return context->machineContext.__es.__trapno;
    case 1:
      return context->machineContext.__es.__err;
    case 2:
      return context->machineContext.__es.__faultvaddr;
    default:
      FRLOG_ERROR("Invalid register number: %d", regNumber);
      return 0;
  }
}

void frcpu_getState(FRMachineContext* context) {
  thread_t thread = context->thisThread;
  context->registersCaptured = false;
  mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
  kern_return_t kr =
      thread_get_state(thread, x86_THREAD_STATE64,
                       reinterpret_cast<thread_state_t>(&context->machineContext.__ss), &count);
  if (kr != KERN_SUCCESS) {
    // KERN_FAILURE is the layer's answer for a thread that is not stopped (one that blocks the
    // stop signal, or did not answer in time): its registers are simply not known. Anything else
    // is a fault of ours.
    if (kr != KERN_FAILURE) FRLOG_ERROR("thread_get_state: %s", mach_error_string(kr));
    return;
  }
  context->registersCaptured = true;
  count = x86_EXCEPTION_STATE64_COUNT;
  kr = thread_get_state(thread, x86_EXCEPTION_STATE64,
                        reinterpret_cast<thread_state_t>(&context->machineContext.__es), &count);
  // The thread was stopped a moment ago and nobody resumes it while a crash is handled.
  if (kr != KERN_SUCCESS) FRLOG_ERROR("thread_get_state: %s", mach_error_string(kr));
}

}  // extern "C"
