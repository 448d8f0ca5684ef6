// A program that crashes on one of its 10 threads and prints, from its fault handler, the
// crashed thread's backtrace as the machine-context cursor walks it (one "frame N 0xADDR name"
// line per frame). scripts/compare-crash-backtrace sets it beside the debugger's backtrace.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"

namespace {
// Counts idle threads that have started. The crashing thread waits until this reaches 9, so all
// ten threads exist when the fault happens and the final "threads" line can be compared.
std::atomic<int> g_ready{0};
}

extern "C" {

// Runs on the faulting thread. It suspends the other threads, builds a machine context from the
// signal's user context and walks at most 100 frames, writing one line per frame to fd 1. It then
// resumes the threads and re-raises the signal so the process still dies by it.
void demo_handler(int sig, siginfo_t*, void* uc) {
  frmc_suspendEnvironment();
  FRMachineContext context;
  frmc_getContextForSignal(uc, &context);
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, 100, &context);
  char line[512];
  while (cursor.advanceCursor(&cursor)) {
    cursor.symbolicate(&cursor);
    // currentDepth has already counted this frame when advanceCursor returns, so subtracting one
    // numbers frames from 0.
    int n = snprintf(line, sizeof line, "frame %d 0x%lx %s\n", cursor.state.currentDepth - 1,
                     (unsigned long)cursor.stackEntry.address,
                     cursor.stackEntry.symbolName ? cursor.stackEntry.symbolName : "??");
    (void)!write(1, line, size_t(n));
  }
  int n = snprintf(line, sizeof line, "threads %d\n", context.threadCount);
  (void)!write(1, line, size_t(n));
  frmc_resumeEnvironment();
  // Restoring the default action first makes the re-raised signal terminate the process instead of
  // entering this handler again.
  signal(sig, SIG_DFL);
  raise(sig);
}

__attribute__((noinline)) void demo_crash(volatile int* p) {
  *p = 42;
}
// noinline and the empty asm after each call keep every level as a real call with its own frame,
// not a tail jump, so the walk can list demo_crash, demo_level3, demo_level2 and demo_level1 in
// that order.
__attribute__((noinline)) void demo_level3(volatile int* p) {
  demo_crash(p);
  __asm__ volatile("");
}
__attribute__((noinline)) void demo_level2(volatile int* p) {
  demo_level3(p);
  __asm__ volatile("");
}
__attribute__((noinline)) void demo_level1(volatile int* p) {
  demo_level2(p);
  __asm__ volatile("");
}

// Never returns: pause keeps the thread alive so it is counted among the context's threads.
void* demo_idle(void*) {
  g_ready++;
  for (;;) pause();
  return nullptr;
}

void* demo_crashing_thread(void*) {
  while (g_ready.load() < 9) usleep(1000);
  demo_level1(reinterpret_cast<volatile int*>(0x8));
  return nullptr;
}

}  // extern "C"

int main() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = demo_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
  pthread_t threads[9];
  for (auto& t : threads) pthread_create(&t, nullptr, demo_idle, nullptr);
  pthread_t crashing;
  pthread_create(&crashing, nullptr, demo_crashing_thread, nullptr);
  // The join never completes normally: the handler's re-raise ends the process while this thread
  // waits.
  pthread_join(crashing, nullptr);
  return 0;
}
