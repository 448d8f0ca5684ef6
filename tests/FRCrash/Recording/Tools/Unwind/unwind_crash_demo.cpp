// A program that crashes on purpose while thirteen workers sit in typical places (condition waits,
// one of them reached through C++ templates, a lambda and a std::function, pthread_join,
// nanosleep, read, malloc and free, a spin, a deep recursion, and two threads that block every
// signal and wait in nanosleep and sigwait), and prints from its crash handler, with every other
// thread stopped, each thread's stack as the machine-context cursor walks it. Used by the
// unwinder's crash tests and by scripts/compare-backtraces.
//
// Usage: unwind_crash_demo segv|abort|overflow|nullcall main|worker [--wait] [--depth N]
// (nullcall: a call through a null function pointer.)
// Output: for each thread "thread TID ROLE depth N gaveup 0|1" (ROLE crashed, other, or blocked for
// a thread that could not be stopped and is walked from what the kernel tells of it), then per
// frame "frame I 0xADDR IMAGE NAME 0xLOAD UUID TRUST IMAGEPATH" (IMAGE the path's last entry, NAME
// from the dynamic symbol table, LOAD the image's load address, UUID its build-id text; "?" and 0x0
// where no image holds the address; TRUST "scan" for an address a stack scan found, "-" otherwise),
// then "end". The path comes last, so it may hold spaces. With --wait the handler prints "ready"
// and then holds the process (all threads stopped) until it is killed, so that a debugger can
// attach and compare.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/mach/Mach.h"
#include "tests/support/TestWait.h"

#define CRASH_DEMO_PREFIX uwdemo
#define CRASH_DEMO_RECURSION_DEPTH 60
#define CRASH_DEMO_RECURSION_BOTTOM condWait
#include "tests/support/CrashDemoWorkers.h"

namespace {
constexpr int kWorkers = 13;
bool g_wait = false;
int g_depth = 512;
const char* g_kind = "segv";
void (*volatile g_nullFunction)() = nullptr;
}  // namespace

extern "C" {

void uwdemo_print(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(1, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

void uwdemo_walk(const FRMachineContext* context, const char* role) {
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, g_depth, context);
  // Static: too large for the signal stack. The handler walks one thread at a time.
  static char line[4400];
  static char frames[512 * 1024];
  size_t used = 0;
  while (cursor.advanceCursor(&cursor)) {
    cursor.symbolicate(&cursor);
    const char* path = cursor.stackEntry.imageName;
    const char* image = path ? frdl_lastPathEntry(path) : "?";
    char uuid[40] = "?";
    const uint8_t* bytes = path ? frdl_imageUUID(path, true) : nullptr;
    if (bytes != nullptr) {
      snprintf(uuid, sizeof uuid,
               "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
               bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
               bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    int n = snprintf(line, sizeof line, "frame %d 0x%lx %s %s 0x%lx %s %s %s\n",
                     cursor.state.currentDepth - 1, (unsigned long)cursor.stackEntry.address, image,
                     cursor.stackEntry.symbolName ? cursor.stackEntry.symbolName : "??",
                     (unsigned long)cursor.stackEntry.imageAddress, uuid,
                     cursor.stackEntry.foundByStackScan ? "scan" : "-", path ? path : "?");
    if (n > 0 && used + size_t(n) < sizeof frames) {
      memcpy(frames + used, line, size_t(n));
      used += size_t(n);
    }
  }
  frames[used] = '\0';
  snprintf(line, sizeof line, "thread %d %s depth %d gaveup %d\n",
           int(frmc_getThreadFromContext(context)), role, cursor.state.currentDepth,
           cursor.state.hasGivenUp ? 1 : 0);
  uwdemo_print(line);
  uwdemo_print(frames);
  uwdemo_print("end\n");
}

void uwdemo_handler(int sig, siginfo_t*, void* uc) {
  frmc_suspendEnvironment();
  static FRMachineContext crashed;
  frmc_getContextForSignal(uc, &crashed);
  uwdemo_walk(&crashed, "crashed");
  static FRMachineContext other;
  for (int i = 0; i < crashed.threadCount; i++) {
    thread_t thread = crashed.allThreads[i];
    if (thread == crashed.thisThread) continue;
    if (!frmc_getContextForThread(thread, &other, false)) continue;
    if (other.machineContext.__ss.__rip == 0) continue;  // not stopped (a reserved thread)
    uwdemo_walk(&other, frmc_hasPartialRegisters(&other) ? "blocked" : "other");
  }
  if (g_wait) {
    uwdemo_print("ready\n");
    for (;;) pause();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// --- The crash ------------------------------------------------------------------------------

__attribute__((noinline)) int uwdemo_overflow(volatile int* depth) {
  volatile char pad[256];
  pad[0] = char(*depth);
  *depth = *depth + 1;
  // Never false at run time, but the compiler cannot know: the recursion is not optimised away.
  int r = (*depth > 0 ? uwdemo_overflow(depth) : 0) + pad[0];
  __asm__ volatile("");
  return r;
}

__attribute__((noinline)) void uwdemo_crash(volatile int* p) {
  if (strcmp(g_kind, "abort") == 0) {
    abort();
  } else if (strcmp(g_kind, "overflow") == 0) {
    volatile int depth = 0;
    uwdemo_overflow(&depth);
  } else if (strcmp(g_kind, "nullcall") == 0) {
    g_nullFunction();
  } else {
    *p = 42;
  }
  __asm__ volatile("");
}
__attribute__((noinline)) void uwdemo_level2(volatile int* p) {
  uwdemo_crash(p);
  __asm__ volatile("");
}
__attribute__((noinline)) void uwdemo_level1(volatile int* p) {
  uwdemo_level2(p);
  __asm__ volatile("");
}

// Threads of this process other than the caller that sleep in the kernel.
int uwdemo_blockedThreads() {
  int blocked = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t self = pid_t(syscall(SYS_gettid));
  while (struct dirent* entry = readdir(tasks)) {
    pid_t tid = pid_t(atoi(entry->d_name));
    if (tid > 0 && tid != self && testwait::threadState(tid) == 'S') blocked++;
  }
  closedir(tasks);
  return blocked;
}

__attribute__((noinline)) void uwdemo_crashWhenReady(bool onMain) {
  mach_ensure_alternate_stack();
  waitForCrashDemoWorkers(kWorkers);
  // Into their waits: the ten waiting workers, and the main thread when a worker crashes
  // (the other three keep running), the two that block every signal above all: they cannot be
  // stopped, and only a thread asleep in the kernel has a stack pointer to walk from. Crashes
  // anyway after the deadline.
  testwait::waitFor([onMain] {
    return uwdemo_blockedThreads() >= (onMain ? 10 : 11) &&
           testwait::threadState(g_blockedSleepTid) == 'S' &&
           testwait::threadState(g_blockedSigwaitTid) == 'S';
  });
  uwdemo_level1(reinterpret_cast<volatile int*>(0x8));
  __asm__ volatile("");
}

__attribute__((noinline)) void* uwdemo_crashingThread(void*) {
  uwdemo_crashWhenReady(false);
  __asm__ volatile("");
  return nullptr;
}

}  // extern "C"

int main(int argc, char** argv) {
  g_kind = argc > 1 ? argv[1] : "segv";
  bool onMain = !(argc > 2 && strcmp(argv[2], "worker") == 0);
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--wait") == 0) g_wait = true;
    if (strcmp(argv[i], "--depth") == 0 && i + 1 < argc) g_depth = atoi(argv[++i]);
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  mach_ensure_alternate_stack();
  if (pipe(g_pipe) != 0) return 2;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = uwdemo_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);

  WorkerBody bodies[kWorkers] = {uwdemo_condWait,      uwdemo_condWait,   uwdemo_sleep,
                                 uwdemo_sleep,         uwdemo_join,       uwdemo_read,
                                 uwdemo_mallocLoop,    uwdemo_mallocLoop, uwdemo_spin,
                                 uwdemo_deepRecursion, uwdemo_cppWait,    uwdemo_blockedSleep,
                                 uwdemo_blockedSigwait};
  startCrashDemoWorkers(bodies, kWorkers);
  if (onMain) {
    uwdemo_crashWhenReady(true);
  } else {
    pthread_t crashing;
    pthread_create(&crashing, nullptr, uwdemo_crashingThread, nullptr);
    pthread_join(crashing, nullptr);
  }
  return 0;
}
