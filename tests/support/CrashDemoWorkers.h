// Worker threads for the programs that crash on purpose while their other threads sit in typical
// places: condition waits (one of them reached through C++ templates, a lambda and a
// std::function), pthread_join, nanosleep, read, malloc and free, a spin, a deep recursion, and
// two threads that block every signal (the usual dedicated signal thread: it cannot be stopped)
// and wait, several frames deep, in nanosleep and in sigwait. Their stacks are then walked and
// named, and compared with what a debugger says.
//
// The functions are extern "C" so that the dynamic symbol table names them, and each program gives
// them its own prefix, so that a name says which program it comes from. Before including this
// header (once, in the program's one source file) define:
//   CRASH_DEMO_PREFIX            e.g. uwdemo: the workers are uwdemo_condWait, uwdemo_sleep, ...,
//                                and the C++ frames live in namespace uwdemo
//   CRASH_DEMO_RECURSION_DEPTH   how many recursing frames the deep recursion stacks up
//   CRASH_DEMO_RECURSION_BOTTOM  the worker (without prefix) the recursion ends in: sleep or
//                                condWait
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#if !defined(CRASH_DEMO_PREFIX) || !defined(CRASH_DEMO_RECURSION_DEPTH) || \
    !defined(CRASH_DEMO_RECURSION_BOTTOM)
#error "define CRASH_DEMO_PREFIX, CRASH_DEMO_RECURSION_DEPTH and CRASH_DEMO_RECURSION_BOTTOM"
#endif

#define CRASH_DEMO_PASTE(prefix, name) prefix##_##name
#define CRASH_DEMO_JOIN(prefix, name) CRASH_DEMO_PASTE(prefix, name)
// The program's name for a worker: CRASH_DEMO(sleep) is uwdemo_sleep for the prefix uwdemo.
#define CRASH_DEMO(name) CRASH_DEMO_JOIN(CRASH_DEMO_PREFIX, name)

namespace {
std::atomic<int> g_ready{0};
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
// Read by the read worker; the program opens it with pipe() before starting the workers.
int g_pipe[2];
pthread_t g_joinTarget;
volatile bool g_forever = true;
// The thread ids of the two workers that block every signal, once they run.
std::atomic<pid_t> g_blockedSleepTid{0};
std::atomic<pid_t> g_blockedSigwaitTid{0};
}  // namespace

extern "C" {

__attribute__((noinline)) void CRASH_DEMO(condWait)() {
  pthread_mutex_lock(&g_mutex);
  g_ready++;
  while (g_forever) pthread_cond_wait(&g_cond, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
}
__attribute__((noinline)) void CRASH_DEMO(sleep)() {
  g_ready++;
  struct timespec t = {1000, 0};
  while (g_forever) nanosleep(&t, nullptr);
}
__attribute__((noinline)) void CRASH_DEMO(join)() {
  g_ready++;
  pthread_join(g_joinTarget, nullptr);
  __asm__ volatile("");  // no tail call: this frame stays on the stack
}
__attribute__((noinline)) void CRASH_DEMO(read)() {
  g_ready++;
  char c;
  while (g_forever && read(g_pipe[0], &c, 1) != 0) {
  }
}
__attribute__((noinline)) void CRASH_DEMO(mallocLoop)() {
  g_ready++;
  void* blocks[64] = {};
  for (unsigned i = 0; g_forever; i++) {
    free(blocks[i % 64]);
    blocks[i % 64] = malloc(16 + (i * 37) % 4000);
  }
}
__attribute__((noinline)) void CRASH_DEMO(spin)() {
  g_ready++;
  volatile unsigned long spins = 0;
  while (g_forever) spins = spins + 1;
}
__attribute__((noinline)) int CRASH_DEMO(recurse)(int depth) {
  if (depth == 0) {
    CRASH_DEMO(CRASH_DEMO_RECURSION_BOTTOM)();
    return 0;
  }
  int r = CRASH_DEMO(recurse)(depth - 1) + 1;
  __asm__ volatile("");
  return r;
}
__attribute__((noinline)) void CRASH_DEMO(deepRecursion)() {
  CRASH_DEMO(recurse)(CRASH_DEMO_RECURSION_DEPTH);
  __asm__ volatile("");
}

}  // extern "C"

// C++ frames on the way to a condition wait, named as C++ names are: members of a class template,
// a function template (whose readable name carries its return type), a lambda and the
// std::function that calls it.
namespace CRASH_DEMO_PREFIX {
template <typename T>
struct Waiter {
  __attribute__((noinline)) T wait(T value) {
    CRASH_DEMO(condWait)();
    __asm__ volatile("");
    return value;
  }
};
template <typename T>
__attribute__((noinline)) T relay(T value) {
  T r = Waiter<T>().wait(value);
  __asm__ volatile("");
  return r;
}
__attribute__((noinline)) int callThrough(const std::function<int(int)>& function) {
  int r = function(1);
  __asm__ volatile("");
  return r;
}
}  // namespace CRASH_DEMO_PREFIX

extern "C" {

__attribute__((noinline)) void CRASH_DEMO(cppWait)() {
  CRASH_DEMO_PREFIX::callThrough([](int value) __attribute__((noinline)) {
    int r = CRASH_DEMO_PREFIX::relay<int>(value);
    __asm__ volatile("");
    return r;
  });
  __asm__ volatile("");
}

// A thread that blocks every signal and sleeps three frames deep in nanosleep, or waits three
// frames deep in sigwait for a signal nobody sends. No signal stops it: the kernel alone tells
// where it waits. The C library's nanosleep saves no register on the stack, so the walk has to
// find the caller of the innermost frame without the frame pointer it would need; sigwait's
// frames save it.
__attribute__((noinline)) void CRASH_DEMO(blockedSleepInner)() {
  // A buffer in this frame: stale words lie between the stack pointer and the frame's return
  // address.
  volatile char scratch[96];
  scratch[0] = 0;
  struct timespec t = {1000, 0};
  while (g_forever) nanosleep(&t, nullptr);
  __asm__ volatile("" ::"r"(scratch));
}
__attribute__((noinline)) void CRASH_DEMO(blockedSleepMiddle)() {
  CRASH_DEMO(blockedSleepInner)();
  __asm__ volatile("");
}
__attribute__((noinline)) void CRASH_DEMO(blockedSleep)() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_blockedSleepTid = pid_t(syscall(SYS_gettid));
  g_ready++;
  CRASH_DEMO(blockedSleepMiddle)();
  __asm__ volatile("");
}
__attribute__((noinline)) void CRASH_DEMO(blockedSigwaitInner)() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR2);
  int received;
  while (g_forever) sigwait(&wanted, &received);
  __asm__ volatile("");
}
__attribute__((noinline)) void CRASH_DEMO(blockedSigwaitMiddle)() {
  CRASH_DEMO(blockedSigwaitInner)();
  __asm__ volatile("");
}
__attribute__((noinline)) void CRASH_DEMO(blockedSigwait)() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_blockedSigwaitTid = pid_t(syscall(SYS_gettid));
  g_ready++;
  CRASH_DEMO(blockedSigwaitMiddle)();
  __asm__ volatile("");
}

typedef void (*WorkerBody)();

__attribute__((noinline)) void* CRASH_DEMO(worker)(void* body) {
  reinterpret_cast<WorkerBody>(body)();
  __asm__ volatile("");
  return nullptr;
}

}  // extern "C"

namespace {

// Starts a thread for each body, each entered through the program's worker function. A join
// worker waits for the sleeper started last before it, which never ends.
void startCrashDemoWorkers(const WorkerBody* bodies, int count) {
  pthread_t thread;
  pthread_t lastSleeper{};
  for (int i = 0; i < count; i++) {
    if (bodies[i] == CRASH_DEMO(join)) g_joinTarget = lastSleeper;
    pthread_create(&thread, nullptr, CRASH_DEMO(worker), reinterpret_cast<void*>(bodies[i]));
    if (bodies[i] == CRASH_DEMO(sleep)) lastSleeper = thread;
  }
}

// Waits until every one of `count` workers has reached its place (or is on its last steps to it).
void waitForCrashDemoWorkers(int count) {
  while (g_ready.load() < count) usleep(1000);
}

}  // namespace
