// Machine contexts and suspension of the environment. Crash-time code: no allocation, no locks.
#include "FRCrash/Recording/Tools/FRMachineContext.h"

#include <string.h>
#include <ucontext.h>

#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/mach/Mach.h"

namespace {

thread_t g_reservedThreads[FRMC_MAX_RESERVED_THREADS];
int g_reservedThreadsCount = 0;

bool isStackOverflow(const FRMachineContext* context) {
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, FRSC_STACK_OVERFLOW_THRESHOLD, context);
  while (cursor.advanceCursor(&cursor)) {
  }
  return cursor.state.hasGivenUp;
}

bool isReserved(thread_t thread) {
  for (int i = 0; i < g_reservedThreadsCount; i++) {
    if (g_reservedThreads[i] == thread) return true;
  }
  return false;
}

void getThreadList(FRMachineContext* context) {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  kern_return_t kr = task_threads(mach_task_self(), &threads, &count);
  if (kr != KERN_SUCCESS) {
    FRLOG_ERROR("task_threads: %s", mach_error_string(kr));
    return;
  }
  int threadCount = int(count);
  if (threadCount > FRMC_MAX_THREADS) {
    FRLOG_ERROR("Thread count %d is higher than maximum of %d", threadCount, FRMC_MAX_THREADS);
    threadCount = FRMC_MAX_THREADS;
  }
  for (int i = 0; i < threadCount; i++) context->allThreads[i] = threads[i];
  context->threadCount = threadCount;
  for (mach_msg_type_number_t i = 0; i < count; i++) {
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), vm_address_t(threads), vm_size_t(sizeof(thread_t) * count));
}

// Suspends or resumes every thread but the caller and the reserved ones.
void forEachOtherThread(kern_return_t (*operation)(thread_act_t), const char* failureFormat) {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  kern_return_t kr = task_threads(mach_task_self(), &threads, &count);
  if (kr != KERN_SUCCESS) {
    FRLOG_ERROR("task_threads: %s", mach_error_string(kr));
    return;
  }
  thread_t self = frthread_self();
  for (mach_msg_type_number_t i = 0; i < count; i++) {
    thread_t thread = threads[i];
    if (thread == self || isReserved(thread)) continue;
    kr = operation(thread);
    if (kr != KERN_SUCCESS) FRLOG_ERROR(failureFormat, thread, mach_error_string(kr));
  }
  for (mach_msg_type_number_t i = 0; i < count; i++) {
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), vm_address_t(threads), vm_size_t(sizeof(thread_t) * count));
}

}  // namespace

extern "C" {

int frmc_contextSize(void) {
  return int(sizeof(FRMachineContext));
}

bool frmc_getContextForThread(thread_t thread, FRMachineContext* context, bool isCrashedContext) {
  memset(context, 0, sizeof *context);
  context->thisThread = thread;
  context->isCurrentThread = thread == frthread_self();
  context->isCrashedContext = isCrashedContext;
  context->isSignalContext = false;
  if (!context->isCurrentThread) frcpu_getState(context);
  if (isCrashedContext) {
    context->isStackOverflow = isStackOverflow(context);
    getThreadList(context);
  }
  return true;
}

bool frmc_getContextForSignal(void* signalUserContext, FRMachineContext* context) {
  memset(context, 0, sizeof *context);
  const ucontext_t* uc = static_cast<const ucontext_t*>(signalUserContext);
  const greg_t* g = uc->uc_mcontext.gregs;
  x86_thread_state64_t& s = context->machineContext.__ss;
  s.__rax = g[REG_RAX];
  s.__rbx = g[REG_RBX];
  s.__rcx = g[REG_RCX];
  s.__rdx = g[REG_RDX];
  s.__rdi = g[REG_RDI];
  s.__rsi = g[REG_RSI];
  s.__rbp = g[REG_RBP];
  s.__rsp = g[REG_RSP];
  s.__r8 = g[REG_R8];
  s.__r9 = g[REG_R9];
  s.__r10 = g[REG_R10];
  s.__r11 = g[REG_R11];
  s.__r12 = g[REG_R12];
  s.__r13 = g[REG_R13];
  s.__r14 = g[REG_R14];
  s.__r15 = g[REG_R15];
  s.__rip = g[REG_RIP];
  s.__rflags = g[REG_EFL];
  // cs, gs and fs share one word of the signal frame.
  uint64_t segments = uint64_t(g[REG_CSGSFS]);
  s.__cs = segments & 0xffff;
  s.__gs = (segments >> 16) & 0xffff;
  s.__fs = (segments >> 32) & 0xffff;
  context->machineContext.__es.__trapno = uint16_t(g[REG_TRAPNO]);
  context->machineContext.__es.__err = uint32_t(g[REG_ERR]);
  context->machineContext.__es.__faultvaddr = uint64_t(g[REG_CR2]);
  if (uc->uc_mcontext.fpregs != nullptr) {
    memcpy(context->machineContext.__fs.__fxsave, uc->uc_mcontext.fpregs,
           sizeof context->machineContext.__fs.__fxsave);
  }
  context->thisThread = frthread_self();
  context->isCrashedContext = true;
  context->isSignalContext = true;
  context->isStackOverflow = isStackOverflow(context);
  getThreadList(context);
  return true;
}

void frmc_suspendEnvironment(void) {
  forEachOtherThread(thread_suspend, "thread_suspend (%08x): %s");
}

void frmc_resumeEnvironment(void) {
  forEachOtherThread(thread_resume, "thread_resume (%08x): %s");
}

void frmc_addReservedThread(thread_t thread) {
  int nextIndex = g_reservedThreadsCount;
  if (nextIndex >= FRMC_MAX_RESERVED_THREADS) {
    FRLOG_ERROR("Too many reserved threads (%d). Max is %d", nextIndex,
                FRMC_MAX_RESERVED_THREADS - 1);
    return;
  }
  g_reservedThreads[nextIndex] = thread;
  g_reservedThreadsCount = nextIndex + 1;
}

thread_t frmc_getThreadFromContext(const FRMachineContext* context) {
  return context->thisThread;
}
int frmc_getThreadCount(const FRMachineContext* context) {
  return context->threadCount;
}

thread_t frmc_getThreadAtIndex(const FRMachineContext* context, int index) {
  if (index < 0 || index >= context->threadCount) return 0;
  return context->allThreads[index];
}

int frmc_indexOfThread(const FRMachineContext* context, thread_t thread) {
  for (int i = 0; i < context->threadCount; i++) {
    if (context->allThreads[i] == thread) return i;
  }
  return -1;
}

bool frmc_canHaveCPUState(const FRMachineContext* context) {
  return !context->isCurrentThread || context->isSignalContext;
}

bool frmc_hasValidExceptionRegisters(const FRMachineContext* context) {
  return frmc_canHaveCPUState(context) && frmc_isCrashedContext(context);
}

bool frmc_isCrashedContext(const FRMachineContext* context) {
  return context->isCrashedContext;
}
bool frmc_isStackOverflow(const FRMachineContext* context) {
  return context->isStackOverflow;
}

}  // extern "C"
