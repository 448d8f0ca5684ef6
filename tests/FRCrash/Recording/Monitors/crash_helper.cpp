// Faults on purpose, with the monitors named on the command line enabled, and writes what the
// event callback was given to standard output (async-signal-safe writes only).
//
//   crash_helper <both|signal|mach> <scenario>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachException.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"
#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

const char* g_scenario = "";
int g_events = 0;
volatile long g_workerCounter = 0;
long long g_faultTime = 0;  // CLOCK_MONOTONIC nanoseconds just before the fault (benchmarks)

long long nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A line of "key=value" fields, built on the stack and written with one write(2).
struct Line {
  char text[512];
  int length = 0;
  void add(const char* s) {
    while (*s != '\0' && length < (int)sizeof(text) - 2) text[length++] = *s++;
  }
  void addNumber(long long value) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ull - (unsigned long long)value : (unsigned long long)value;
    do {
      digits[n++] = (char)('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) add("-");
    while (n > 0) {
      char c[2] = {digits[--n], '\0'};
      add(c);
    }
  }
  void field(const char* key, long long value) {
    add(" ");
    add(key);
    add("=");
    addNumber(value);
  }
  // Texts are quoted: thread names hold spaces.
  void field(const char* key, const char* value) {
    add(" ");
    add(key);
    add("=\"");
    add(value != nullptr ? value : "(null)");
    add("\"");
  }
  void flush() {
    text[length++] = '\n';
    write(STDOUT_FILENO, text, (size_t)length);
    length = 0;
  }
};

void sleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool is(const char* name) {
  return strcmp(g_scenario, name) == 0;
}

void onEvent(FRCrash_MonitorContext* context) {
  long long reached = nowNs();
  g_events++;
  Line line;
  if (g_faultTime != 0) {
    line.add("timing");
    line.field("callbackNs", reached - g_faultTime);
    line.flush();
  }
  line.add("event");
  line.field("n", g_events);
  line.field("type", (long long)context->crashType);
  line.field("mach.type", context->mach.type);
  line.field("mach.code", (long long)context->mach.code);
  line.field("mach.subcode", (long long)context->mach.subcode);
  line.field("signum", context->signal.signum);
  line.field("sigcode", context->signal.sigcode);
  line.field("recrash", context->crashedDuringCrashHandling ? 1 : 0);
  line.field("asyncsafe", context->requiresAsyncSafety ? 1 : 0);
  line.field("registers", context->registersAreValid ? 1 : 0);
  line.field("eventID", context->eventID);
  char name[128];
  line.field("thread", frthread_getThreadName(frthread_self(), name, sizeof(name)) ? name : "");
  FRMachineContext* machineContext = context->offendingMachineContext;
  if (machineContext != nullptr) {
    line.field("crashedThreadIsCaller",
               frmc_getThreadFromContext(machineContext) == frthread_self() ? 1 : 0);
    line.field("threads", frmc_getThreadCount(machineContext));
    line.field("total", frmc_getTotalThreadCount(machineContext));
  }
  line.flush();

  if (is("blocked") && machineContext != nullptr) {
    // Every listed thread, with what could be read of it.
    for (int i = 0; i < frmc_getThreadCount(machineContext); i++) {
      thread_t thread = frmc_getThreadAtIndex(machineContext, i);
      FRMachineContext other;
      frmc_getContextForThread(thread, &other, false);
      line.add("listed");
      line.field("name", frthread_getThreadName(thread, name, sizeof(name)) ? name : "");
      line.field("crashed", thread == frmc_getThreadFromContext(machineContext) ? 1 : 0);
      line.field("registers", frmc_hasRegisters(&other) ? 1 : 0);
      line.field("partial", frmc_hasPartialRegisters(&other) ? 1 : 0);
      line.field("rsp", (long long)frcpu_stackPointer(&other));
      line.field("rip", (long long)frcpu_instructionAddress(&other));
      line.flush();
    }
  }

  if (is("backtrace") || is("recursion")) {
    FRStackCursor* cursor = context->stackCursor;
    int frames = 0;
    while (cursor->advanceCursor(cursor) && frames < 8) {
      cursor->symbolicate(cursor);
      line.add("frame");
      line.field("symbol", cursor->stackEntry.symbolName);
      line.flush();
      frames++;
    }
  }
  if (is("stopped")) {
    long before = g_workerCounter;
    sleepMs(100);  // the window in which a stopped worker must not move
    line.add("worker");
    line.field("advanced", g_workerCounter - before);
    line.flush();
  }
  if (is("callbackfault") && g_events == 1) {
    *(volatile int*)nullptr = 1;  // a crash inside the crash handler
  }
}

// The handler that was in place before the monitors: it must see the fault after them.
void previousHandler(int sig, siginfo_t*, void*) {
  long long reached = nowNs();
  Line line;
  if (g_faultTime != 0) {
    line.add("timing");
    line.field("previousNs", reached - g_faultTime);
    line.flush();
  }
  line.add("previous");
  line.field("sig", sig);
  line.field("active", (long long)frcm_getActiveMonitors());
  line.field("events", g_events);
  line.flush();
  signal(sig, SIG_DFL);
  raise(sig);
}

// How many started threads have begun their routine.
std::atomic<int> g_started{0};

void* spin(void*) {
  g_started++;
  for (;;) g_workerCounter = g_workerCounter + 1;
  return nullptr;
}

void* idle(void*) {
  g_started++;
  for (;;) pause();
  return nullptr;
}

void* allocate(void*) {
  g_started++;
  unsigned seed = 1;
  for (;;) {
    void* blocks[16];
    for (auto& b : blocks) b = malloc((size_t)(rand_r(&seed) % 4096) + 1);
    for (auto& b : blocks) free(b);
  }
  return nullptr;
}

volatile bool g_go = false;

// Waits for the starting signal, then faults: several threads crash at the same moment.
void* crashTogether(void*) {
  g_started++;
  while (!g_go) {
  }
  *(volatile int*)nullptr = 1;
  return nullptr;
}

// Starts the threads and returns once all of them run their routine (the test that runs this
// program ends it if that never happens).
void startThreads(int count, void* (*routine)(void*), size_t stackSize = 0) {
  const int target = g_started.load() + count;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
  for (int i = 0; i < count; i++) {
    pthread_t thread;
    pthread_create(&thread, &attr, routine, nullptr);
  }
  pthread_attr_destroy(&attr);
  while (g_started.load() < target) sleepMs(1);
}

void blockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// A thread that can never be stopped, sleeping in a system call: what the kernel tells of it is
// printed, with its stack's bounds, so that the test can check the report against them.
void* blockedSleeper(void*) {
  blockAllSignals();
  g_started++;
  pthread_setname_np(pthread_self(), "blocked sleeper");
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* base;
  size_t size;
  pthread_attr_getstack(&attr, &base, &size);
  Line line;
  line.add("sleeper");
  line.field("low", (long long)(uintptr_t)base);
  line.field("high", (long long)((uintptr_t)base + size));
  line.flush();
  for (;;) sleepMs(1000);
  return nullptr;
}

// The same, running: nothing can be learnt of it.
void* blockedSpinner(void*) {
  blockAllSignals();
  g_started++;
  pthread_setname_np(pthread_self(), "blocked spinner");
  for (;;) g_workerCounter = g_workerCounter + 1;
  return nullptr;
}

void* shortLived(void*) {
  return nullptr;
}

// Creates and joins threads without pause: some have ended between the crash's thread listing
// and its stop request.
void* churn(void*) {
  g_started++;
  for (;;) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, shortLived, nullptr) == 0) pthread_join(thread, nullptr);
  }
  return nullptr;
}

extern "C" __attribute__((noinline)) int crash_recurse(int depth);

void* writeReadOnly(void*) {
  static const int constant = 1;
  *(volatile int*)&constant = 2;
  return nullptr;
}

void* recurseOnThread(void*) {
  crash_recurse(0);
  return nullptr;
}

}  // namespace

// Exported and never inlined, so that the backtrace can name them in order.
extern "C" __attribute__((noinline)) void crash_level_three(void) {
  *(volatile int*)nullptr = 42;
}
extern "C" __attribute__((noinline)) void crash_level_two(void) {
  crash_level_three();
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void crash_level_one(void) {
  crash_level_two();
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) int crash_recurse(int depth) {
  volatile char pad[256];
  pad[0] = (char)depth;
  return crash_recurse(depth + 1) + pad[0];
}

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const char* monitors = argv[1];
  g_scenario = argv[2];

  struct sigaction previous;
  memset(&previous, 0, sizeof(previous));
  previous.sa_sigaction = &previousHandler;
  previous.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigaction(sig, &previous, 0);

  FRCrashMonitorType set = FRCrashMonitorTypeAsyncSafe;
  if (strcmp(monitors, "signal") == 0) set = FRCrashMonitorTypeSignal;
  if (strcmp(monitors, "mach") == 0) set = FRCrashMonitorTypeMachException;
  frcm_setEventCallback(&onEvent);
  frcm_setActiveMonitors(set);
  Line line;
  line.add("ready");
  line.field("active", (long long)frcm_getActiveMonitors());
  line.flush();

  if (is("null") || is("callbackfault")) {
    *(volatile int*)nullptr = 1;
  } else if (is("readonly")) {
    static const int constant = 1;
    *(volatile int*)&constant = 2;
  } else if (is("bus")) {
    char path[] = "/tmp/crash_helper_bus_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    ftruncate(fd, 4096);
    char* page = (char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ftruncate(fd, 0);
    *(volatile char*)(page + 100) = 1;
  } else if (is("illegal")) {
    __asm__ volatile("ud2");
  } else if (is("divzero")) {
    // In assembly: the compiler may turn a division by a known numerator into a comparison.
    __asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::
                         : "eax", "ecx", "edx");
  } else if (is("trap")) {
    __asm__ volatile("int3");
  } else if (is("abort")) {
    abort();
  } else if (is("recursion")) {
    return crash_recurse(0);
  } else if (is("backtrace")) {
    crash_level_one();
  } else if (is("readonlythread") || is("recursionthread")) {
    // The same faults on a thread of the program's own.
    pthread_t thread;
    pthread_create(&thread, nullptr, is("recursionthread") ? recurseOnThread : writeReadOnly,
                   nullptr);
    pthread_join(thread, nullptr);
  } else if (is("blocked")) {
    startThreads(1, blockedSleeper);
    startThreads(1, blockedSpinner);
    startThreads(2, idle);
    sleepMs(100);
    *(volatile int*)nullptr = 1;
  } else if (is("threads1100")) {
    startThreads(1100, idle, 64 * 1024);
    sleepMs(100);
    *(volatile int*)nullptr = 1;
  } else if (is("threads120")) {
    startThreads(120, idle);
    *(volatile int*)nullptr = 1;
  } else if (is("stopped")) {
    startThreads(1, spin);
    while (g_workerCounter == 0) sleepMs(1);
    *(volatile int*)nullptr = 1;
  } else if (strncmp(g_scenario, "bench", 5) == 0) {
    // "bench<N>": N idle threads besides this one, then a timed null dereference.
    // "benchchurn<N>": of the N, 4 create and join threads in a loop.
    // "benchblocked<N>": of the N, one blocks every signal (and spins).
    const char* rest = g_scenario + 5;
    int special = 0;
    void* (*routine)(void*) = idle;
    if (strncmp(rest, "churn", 5) == 0) {
      rest += 5;
      special = 4;
      routine = churn;
    } else if (strncmp(rest, "blocked", 7) == 0) {
      rest += 7;
      special = 1;
      routine = blockedSpinner;
    }
    startThreads(atoi(rest) - special, idle);
    startThreads(special, routine);
    sleepMs(50);
    g_faultTime = nowNs();
    *(volatile int*)nullptr = 1;
  } else if (is("concurrent")) {
    startThreads(6, crashTogether);
    g_go = true;
    crashTogether(nullptr);
  } else if (is("mallocbusy")) {
    startThreads(4, allocate);
    *(volatile int*)nullptr = 1;
  }
  return 3;
}
