// Machine contexts and suspension of the environment. Crash-time code: no allocation, no locks.
#include "FRCrash/Recording/Tools/FRMachineContext.h"

#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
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

// Room for every thread the kernel-interface layer can keep track of; lists are read into the
// caller's stack (no allocation, no mapping) at crash time. A process with more threads is told
// so in the log, never cut short silently.
constexpr int kThreadListCapacity = 1024;

// The task's threads, without the reserved ones (the library's own handler threads are not part
// of what crashed) unless one of them is the crashed thread itself. The crashed thread is always
// kept, also when the list is cut to FRMC_MAX_THREADS.
void getThreadList(FRMachineContext* context) {
  thread_t threads[kThreadListCapacity];
  int count = mach_list_threads(threads, kThreadListCapacity);
  if (count < 0) {
    FRLOG_ERROR("task_threads: %s", mach_error_string(KERN_FAILURE));
    return;
  }
  int read = count < kThreadListCapacity ? count : kThreadListCapacity;
  thread_t crashed = context->thisThread;
  bool crashedListed = false;
  bool crashedSeen = false;
  int total = count - read;  // beyond the buffer: counted, not seen
  int listed = 0;
  for (int i = 0; i < read; i++) {
    thread_t thread = threads[i];
    if (thread != crashed && isReserved(thread)) continue;
    total++;
    if (thread == crashed) crashedSeen = true;
    if (listed < FRMC_MAX_THREADS) {
      context->allThreads[listed++] = thread;
      if (thread == crashed) crashedListed = true;
    }
  }
  if (crashedSeen && !crashedListed) context->allThreads[FRMC_MAX_THREADS - 1] = crashed;
  if (total > FRMC_MAX_THREADS) {
    FRLOG_ERROR("Thread count %d is higher than maximum of %d", total, FRMC_MAX_THREADS);
  }
  context->threadCount = listed;
  context->totalThreadCount = total;
}

// The task's threads except the caller and the reserved ones; the count written. A task with more
// threads than fit is said so in the log: the others are not stopped, and *complete is false.
int listOtherThreads(thread_t* threads, int capacity, bool* complete) {
  *complete = false;
  int count = mach_list_threads(threads, capacity);
  if (count < 0) {
    FRLOG_ERROR("task_threads: %s", mach_error_string(KERN_FAILURE));
    return 0;
  }
  if (count > capacity) {
    FRLOG_WARN("Thread count %d is higher than the %d threads that can be stopped: %d keep running",
               count, capacity, count - capacity);
    count = capacity;
  } else {
    *complete = true;
  }
  thread_t self = frthread_self();
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (threads[i] != self && !isReserved(threads[i])) threads[kept++] = threads[i];
  }
  return kept;
}

// Reads the registers of another thread. One that could not be stopped has none to give, which is
// an expected state and not logged. Of such a thread the kernel still tells the stack pointer and
// instruction address while it is blocked in a system call.
void captureRegisters(FRMachineContext* context) {
  thread_t thread = context->thisThread;
  frcpu_getState(context);
  if (context->registersCaptured) return;
  memset(&context->machineContext.__ss, 0, sizeof context->machineContext.__ss);
  uint64_t stackPointer = 0;
  uint64_t instructionAddress = 0;
  if (mach_thread_blocked_state(thread, &stackPointer, &instructionAddress, nullptr)) {
    context->machineContext.__ss.__rsp = stackPointer;
    context->machineContext.__ss.__rip = instructionAddress;
    context->partialRegisters = true;
  }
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
  if (!context->isCurrentThread) captureRegisters(context);
  if (isCrashedContext) {
    context->isStackOverflow = isStackOverflow(context);
    getThreadList(context);
  }
  return true;
}

bool frmc_getContextForSignal(void* signalUserContext, FRMachineContext* context) {
  memset(context, 0, sizeof *context);
  const ucontext_t* uc = static_cast<const ucontext_t*>(signalUserContext);
  mach_state_from_ucontext(uc, &context->machineContext.__ss, &context->machineContext.__es,
                           &context->machineContext.__fs);
  context->thisThread = frthread_self();
  context->isCrashedContext = true;
  context->isSignalContext = true;
  context->registersCaptured = true;
  context->isStackOverflow = isStackOverflow(context);
  getThreadList(context);
  return true;
}

// The thread that has the environment suspended, 0 when none. Two threads that crash at the same
// moment would otherwise each stop the other and both wait forever.
pid_t g_suspendingThread = 0;

// Takes the environment for the calling thread. When another thread already has it (it is handling
// a crash of its own), waits for that thread: it stops this one in a moment, and ends the process
// when it is done. A holder that never lets go is given up on after about ten seconds, so that
// this crash is still reported. The crash library's reserved threads never wait: nobody stops
// them, and the secondary exception handler must report a crash of the primary one at once.
void acquireEnvironment(pid_t self) {
  if (isReserved(thread_t(self))) {
    __atomic_store_n(&g_suspendingThread, self, __ATOMIC_SEQ_CST);
    return;
  }
  const struct timespec pause = {0, 1000000};
  for (int waited = 0; waited < 10000; waited++) {
    pid_t holder = 0;
    __atomic_compare_exchange_n(&g_suspendingThread, &holder, self, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    if (holder == 0 || holder == self) return;
    nanosleep(&pause, nullptr);
  }
  __atomic_store_n(&g_suspendingThread, self, __ATOMIC_SEQ_CST);
}

// Reserved threads inside work that may change the mappings (frmc_beginMappingChanges).
int g_mappingChangers = 0;

// The threads the holder of the environment stopped: exactly those are resumed, so that a thread
// that could not be stopped, or one started meanwhile, is left alone.
thread_t g_stoppedThreads[kThreadListCapacity];
int g_stoppedCount = 0;

namespace {

void suspendOtherThreads() {
  thread_t threads[kThreadListCapacity];
  kern_return_t results[kThreadListCapacity];
  void* scratch[kThreadListCapacity];
  bool listComplete = false;
  int count = listOtherThreads(threads, kThreadListCapacity, &listComplete);
  // All stops are requested before any is awaited: the threads stop in parallel, which keeps the
  // time from the fault to the report short in processes with many threads.
  mach_suspend_threads(threads, count, results, scratch);
  int stopped = 0;
  int running = 0;
  for (int i = 0; i < count; i++) {
    if (results[i] == KERN_SUCCESS) {
      g_stoppedThreads[stopped++] = threads[i];
    } else if (results[i] == KERN_OPERATION_TIMED_OUT) {
      running++;
    } else if (results[i] != KERN_INVALID_ARGUMENT) {
      // (A thread that ended after the listing is simply no longer part of the process.)
      FRLOG_ERROR("thread_suspend (%08x): %s", threads[i], mach_error_string(results[i]));
    }
  }
  g_stoppedCount = stopped;
  // A thread that blocks the stop signal, or did not answer in time, keeps running: an expected
  // state, not an error. The report shows it without registers; one line here says why.
  if (running > 0) {
    FRLOG_INFO("%d of %d threads could not be stopped and are reported without registers", running,
               count);
  }
  // With the threads stopped their stacks and the images hold still: every walk of the report
  // finds its bounds in one reading of the mappings, and unwind rows and symbol names found once
  // are kept.
  frunwind_snapshotMappings();
  // Memory in anonymous mappings is then read without a system call, which is sound only while
  // nothing can unmap it: not when a thread was left running, nor while a reserved thread is in
  // work that may allocate or free. (The environment is taken before this load, and such a thread
  // announces itself before it looks at the environment: one of the two sees the other.)
  if (!listComplete || running > 0 || __atomic_load_n(&g_mappingChangers, __ATOMIC_SEQ_CST) > 0) {
    frunwind_forbidDirectReads();
  }
  frdl_beginCachedLookups();
}

}  // namespace

void frmc_suspendEnvironment(void) {
  acquireEnvironment(pid_t(syscall(SYS_gettid)));
  suspendOtherThreads();
}

bool frmc_trySuspendEnvironment(void) {
  pid_t holder = 0;
  if (!__atomic_compare_exchange_n(&g_suspendingThread, &holder, pid_t(syscall(SYS_gettid)), false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    return false;
  }
  suspendOtherThreads();
  return true;
}

void frmc_resumeEnvironment(void) {
  frunwind_releaseMappings();
  frdl_endCachedLookups();
  for (int i = 0; i < g_stoppedCount; i++) {
    kern_return_t kr = thread_resume(g_stoppedThreads[i]);
    if (kr != KERN_SUCCESS) {
      FRLOG_ERROR("thread_resume (%08x): %s", g_stoppedThreads[i], mach_error_string(kr));
    }
  }
  g_stoppedCount = 0;
  {
    pid_t expected = pid_t(syscall(SYS_gettid));
    __atomic_compare_exchange_n(&g_suspendingThread, &expected, 0, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

bool frmc_beginMappingChanges(void) {
  __atomic_add_fetch(&g_mappingChangers, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&g_suspendingThread, __ATOMIC_SEQ_CST) == 0) return true;
  __atomic_sub_fetch(&g_mappingChangers, 1, __ATOMIC_SEQ_CST);
  return false;
}

void frmc_endMappingChanges(void) {
  __atomic_sub_fetch(&g_mappingChangers, 1, __ATOMIC_SEQ_CST);
}

void frmc_addReservedThread(thread_t thread) {
  // A slot given back by frmc_removeReservedThread is taken first.
  for (int i = 0; i < g_reservedThreadsCount; i++) {
    if (__atomic_load_n(&g_reservedThreads[i], __ATOMIC_RELAXED) == 0) {
      __atomic_store_n(&g_reservedThreads[i], thread, __ATOMIC_RELEASE);
      return;
    }
  }
  int nextIndex = g_reservedThreadsCount;
  if (nextIndex >= FRMC_MAX_RESERVED_THREADS) {
    FRLOG_ERROR("Too many reserved threads (%d). Max is %d", nextIndex,
                FRMC_MAX_RESERVED_THREADS - 1);
    return;
  }
  g_reservedThreads[nextIndex] = thread;
  g_reservedThreadsCount = nextIndex + 1;
}

void frmc_removeReservedThread(thread_t thread) {
  if (thread == 0) return;
  for (int i = 0; i < g_reservedThreadsCount; i++) {
    if (__atomic_load_n(&g_reservedThreads[i], __ATOMIC_RELAXED) == thread) {
      __atomic_store_n(&g_reservedThreads[i], thread_t(0), __ATOMIC_RELEASE);
    }
  }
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

bool frmc_hasRegisters(const FRMachineContext* context) {
  return context->registersCaptured;
}
bool frmc_hasPartialRegisters(const FRMachineContext* context) {
  return !context->registersCaptured && context->partialRegisters;
}

int frmc_getTotalThreadCount(const FRMachineContext* context) {
  return context->totalThreadCount;
}
bool frmc_isThreadListTruncated(const FRMachineContext* context) {
  return context->totalThreadCount > context->threadCount;
}

}  // extern "C"
