// Crash-time code: async-signal-safe, no allocation, no locks.
// A snapshot of one thread's machine state and of the task's thread list, taken for a crash
// report, plus stopping and restarting every other thread while a crash is handled.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRMC_MAX_THREADS 100
#define FRMC_MAX_RESERVED_THREADS 10

typedef struct FRMachineContext {
  thread_t thisThread;
  thread_t allThreads[FRMC_MAX_THREADS];
  int32_t threadCount;
  // Threads the task had when the list was taken (the library's own handler threads left out);
  // more than threadCount when the list was cut to FRMC_MAX_THREADS.
  int32_t totalThreadCount;
  // Whether the registers below were read. False for a thread that could not be stopped: its
  // registers are unknown, never zero. Then partialRegisters says whether at least its stack
  // pointer and instruction address are known (a thread blocked in a system call); only those two
  // registers hold values.
  bool registersCaptured;
  bool partialRegisters;
  bool isCrashedContext;
  bool isCurrentThread;
  bool isStackOverflow;
  bool isSignalContext;
  struct {
    x86_exception_state64_t __es;
    x86_thread_state64_t __ss;
    x86_float_state64_t __fs;
  } machineContext;
} FRMachineContext;

// The size to reserve for one context.
int frmc_contextSize(void);

// Fills context for a thread. Another thread's registers are read only while it is stopped
// (suspended or waiting in an exception); of one that could not be stopped only the stack pointer
// and instruction address are taken, when it is blocked in a system call. For the crashed context
// it also decides whether the stack overflowed and captures the thread list. The reserved threads
// (the library's own handler threads) are not in the list unless one of them is the crashed one.
bool frmc_getContextForThread(thread_t thread, FRMachineContext* context, bool isCrashedContext);
// Fills context from a signal handler's user context (a ucontext_t*).
bool frmc_getContextForSignal(void* signalUserContext, FRMachineContext* context);

// Stops / restarts every thread of the task except the caller and the reserved threads.
// Calls do not nest.
void frmc_suspendEnvironment(void);
void frmc_resumeEnvironment(void);
// As frmc_suspendEnvironment, but only when no other thread has the environment (is handling a
// crash): false then, and nothing is done. For a reporter that is not itself a crash, such as the
// deadlock watchdog, which must not report a process that is already busy reporting a crash.
bool frmc_trySuspendEnvironment(void);

// Threads that are never suspended (the exception handler threads, the deadlock watchdog). At
// most 10 at a time; a thread that ends gives its slot back with frmc_removeReservedThread.
void frmc_addReservedThread(thread_t thread);
void frmc_removeReservedThread(thread_t thread);
// A reserved thread goes on running while a crash is reported, so before it calls anything that
// may map or unmap memory (allocating, freeing) it asks: false when a thread has the environment,
// and it must then leave that work undone. Once it is through, frmc_endMappingChanges. A report
// that starts meanwhile reads memory only through the system call.
bool frmc_beginMappingChanges(void);
void frmc_endMappingChanges(void);

thread_t frmc_getThreadFromContext(const FRMachineContext* context);
int frmc_getThreadCount(const FRMachineContext* context);
thread_t frmc_getThreadAtIndex(const FRMachineContext* context, int index);
int frmc_indexOfThread(const FRMachineContext* context, thread_t thread);
bool frmc_canHaveCPUState(const FRMachineContext* context);
bool frmc_hasValidExceptionRegisters(const FRMachineContext* context);
bool frmc_isCrashedContext(const FRMachineContext* context);
bool frmc_isStackOverflow(const FRMachineContext* context);
// All registers were read (see registersCaptured).
bool frmc_hasRegisters(const FRMachineContext* context);
// Only the stack pointer and instruction address are known (see partialRegisters).
bool frmc_hasPartialRegisters(const FRMachineContext* context);
// The number of threads before the list was cut, and whether it was.
int frmc_getTotalThreadCount(const FRMachineContext* context);
bool frmc_isThreadListTruncated(const FRMachineContext* context);

#ifdef __cplusplus
}
#endif
