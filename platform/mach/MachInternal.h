// Crash-time code: async-signal-safe, no allocation, no locks.
// Shared state of the kernel-interface layer: the per-thread table and small system-call helpers.
// Everything here is crash-safe (no allocation, no locks).
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

#include <atomic>

#include "platform/mach/Mach.h"

namespace machlayer {

// Registers of a stopped thread, as thread_get_state hands them out.
struct SavedContext {
  x86_thread_state64_t threadState;
  x86_exception_state64_t exceptionState;
  x86_float_state64_t floatState;
};

enum SuspendState : int { kRunning = 0, kRequested = 1, kStopped = 2 };

// One thread the layer knows: created on first need (suspension, a name, an exception, or its
// start through pthread_create) and freed when a thread started through pthread_create ends.
struct ThreadRecord {
  std::atomic<pid_t> tid;
  std::atomic<unsigned long> handle;  // pthread_t, 0 when unknown
  std::atomic<int> suspendState;      // futex word
  // Set while the thread's stop is awaited as part of a batch: the parked thread counts itself
  // off there, and the last one wakes the suspender, which then sleeps once for the whole batch.
  std::atomic<std::atomic<int>*> batchRemaining;
  // The count of a batch this thread awaits. In the (static) record rather than on the stack, so
  // that a parked thread that counts itself off late touches nothing that has gone away; a stray
  // count only ends a later wait early, and every thread is checked on its own after the wait.
  std::atomic<int> batchCounter;
  std::atomic<int> suspendCount;
  std::atomic<int64_t> stopRequestedNs;  // when the pending stop request was sent
  // Set while the thread runs the stop handler, whose mask blocks the stop signal: a thread just
  // resumed may still be there, and must not be taken for one that blocks the signal.
  std::atomic<int> inStopHandler;
  std::atomic<int> blockedSightings;  // looks that found the stop signal blocked, in a row
  std::atomic<int> terminateRequested;
  std::atomic<int> exceptionWaiting;
  // The signal (and its code) the kernel delivered for the fault the thread waits in: the
  // exception codes alone cannot tell a protection failure's SIGSEGV from a SIGBUS.
  std::atomic<int> exceptionSignal;
  std::atomic<int> exceptionSigcode;
  std::atomic<int> hasName;
  SavedContext suspended{};
  SavedContext exception{};
  char name[MACH_THREAD_NAME_MAX]{};
  void* altStack = nullptr;  // the layer's alternate stack of this thread (mapping base), or NULL
  size_t altStackMapped = 0;
};

constexpr int kMaxThreads = 1024;

// Where the C library keeps a thread's id in its thread descriptor, and whether that was found
// true of the main thread at start-up (ThreadsSetup.cpp).
constexpr size_t kGlibcTidOffset = 0x2d0;
extern std::atomic<int> g_glibcTidOffsetValid;

pid_t currentTid();
ThreadRecord* findRecord(pid_t tid);
ThreadRecord* findOrCreateRecord(pid_t tid);
void releaseRecord(ThreadRecord* record);
void saveContext(SavedContext* out, const ucontext_t* uc);

// Marks the calling thread as started through the layer: records its handle, gives it an
// alternate stack and arranges for both to be released when it ends.
void adoptCurrentThread();
// One-time set-up of the thread table (records the main thread, its alternate stack).
void initThreads();

// What a thread that was asked to stop is doing, judged from outside without its help.
enum ThreadCondition : int {
  kConditionUnknown = 0,  // running or waiting as usual: it may still answer
  kConditionGone,         // exited (or a zombie): it never will
  // The stop signal is blocked and pending while it runs or sleeps (a thread that has never run
  // yet is not counted: one just created starts with every signal blocked and unblocks them as
  // soon as it runs), or it is stopped or traced.
  kConditionBlocking,
};
// Reads the thread's /proc status with a stack buffer. checkMask: also look at the signal mask
// (costs one open/read/close); without it only the cheap existence test runs.
ThreadCondition threadCondition(pid_t tid, bool checkMask);

// Futex helpers. timeoutNs < 0: no time-out. Answers false on time-out.
bool futexWait(std::atomic<int>* word, int expected, int64_t timeoutNs);
void futexWake(std::atomic<int>* word);
int64_t monotonicNs();

// The fault dispatcher and the program's actions for the signals the layer owns.
bool isOwnedSignal(int sig);
void initDispatcher(bool interposed);
// The program's action for an owned signal (what its sigaction installed); setting it keeps the
// dispatcher installed.
void getProgramAction(int sig, struct sigaction* out);
void setProgramAction(int sig, const struct sigaction* act);
// Installs the dispatcher for the owned signals with the real sigaction, keeping what was there
// as the program's action (used where sigaction is not interposed).
void installDispatcherDirectly();
// Wakes every thread blocked in mach_msg receive (they then check for termination).
void wakeAllReceivers();

// libc's own sigaction: looked up when the layer loads (InterposeSetup.cpp).
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
extern std::atomic<SigactionFn> g_realSigaction;
SigactionFn lookUpRealSigaction();
int realSigaction(int sig, const struct sigaction* act, struct sigaction* oact);
// The interposition's one-time set-up (libc's functions, the thread table, the dispatcher); run at
// load, and by the first interposed call if that comes earlier.
void ensureInterposeInitialised();

}  // namespace machlayer
