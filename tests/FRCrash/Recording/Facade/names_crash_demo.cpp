// A program that embeds the crash library through its facade, with the read-time symbolicator,
// and crashes on its main thread while ten workers sit in typical places: two condition waits
// (one through C++ templates, a lambda and a std::function), pthread_join, nanosleep, read, a
// mutex, malloc and free, a spin, and a deep recursion. Used by scripts/compare-report-names.
//
//   names_crash_demo <cache dir> crash abort|segv [go file]   crash; with a go file the report
//                                                             writer's callback prints "ready" and
//                                                             waits (every thread stopped) until
//                                                             that file exists
//   names_crash_demo <cache dir> read <out file>              write the stored reports as JSON
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("NamesCrashDemo", "com.example.NamesCrashDemo", "names_crash_demo", "1",
                        "1.0");

namespace {
constexpr int kWorkers = 10;
std::atomic<int> g_ready{0};
const char* g_kind = "abort";
const char* g_goFile = nullptr;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_heldMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
int g_pipe[2];
pthread_t g_joinTarget;
volatile bool g_forever = true;

// Crash-time: runs inside the report writer with every other thread stopped.
void holdForDebugger(const FRCrashReportWriter*) {
  if (g_goFile == nullptr) return;
  static const char ready[] = "ready\n";
  if (write(1, ready, sizeof ready - 1) < 0) return;
  struct timespec pause = {0, 10 * 1000 * 1000};
  while (access(g_goFile, F_OK) != 0) nanosleep(&pause, nullptr);
}

// Static: only the full symbol table names it.
__attribute__((noinline)) void crashHere(volatile int* p) {
  if (strcmp(g_kind, "abort") == 0) abort();
  *p = 42;
  __asm__ volatile("");
}
}  // namespace

extern "C" {

__attribute__((noinline)) void ncdemo_level2(volatile int* p) {
  crashHere(p);
  __asm__ volatile("");
}
__attribute__((noinline)) void ncdemo_level1(volatile int* p) {
  ncdemo_level2(p);
  __asm__ volatile("");
}

__attribute__((noinline)) void ncdemo_condWait() {
  pthread_mutex_lock(&g_mutex);
  g_ready++;
  while (g_forever) pthread_cond_wait(&g_cond, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
}
__attribute__((noinline)) void ncdemo_sleep() {
  g_ready++;
  struct timespec t = {1000, 0};
  while (g_forever) nanosleep(&t, nullptr);
}
__attribute__((noinline)) void ncdemo_join() {
  g_ready++;
  pthread_join(g_joinTarget, nullptr);
  __asm__ volatile("");
}
__attribute__((noinline)) void ncdemo_read() {
  g_ready++;
  char c;
  while (g_forever && read(g_pipe[0], &c, 1) != 0) {
  }
}
__attribute__((noinline)) void ncdemo_lockHeldMutex() {
  g_ready++;
  pthread_mutex_lock(&g_heldMutex);
  __asm__ volatile("");
}
__attribute__((noinline)) void ncdemo_mallocLoop() {
  g_ready++;
  void* blocks[64] = {};
  for (unsigned i = 0; g_forever; i++) {
    free(blocks[i % 64]);
    blocks[i % 64] = malloc(16 + (i * 37) % 4000);
  }
}
__attribute__((noinline)) void ncdemo_spin() {
  g_ready++;
  volatile unsigned long spins = 0;
  while (g_forever) spins = spins + 1;
}
__attribute__((noinline)) int ncdemo_recurse(int depth) {
  if (depth == 0) {
    ncdemo_sleep();
    return 0;
  }
  int r = ncdemo_recurse(depth - 1) + 1;
  __asm__ volatile("");
  return r;
}
__attribute__((noinline)) void ncdemo_deepRecursion() {
  ncdemo_recurse(40);
  __asm__ volatile("");
}

}  // extern "C"

namespace ncdemo {
template <typename T>
struct Waiter {
  __attribute__((noinline)) T wait(T value) {
    ncdemo_condWait();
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
}  // namespace ncdemo

extern "C" {

__attribute__((noinline)) void ncdemo_cppWait() {
  ncdemo::callThrough([](int value) __attribute__((noinline)) {
    int r = ncdemo::relay<int>(value);
    __asm__ volatile("");
    return r;
  });
  __asm__ volatile("");
}

typedef void (*WorkerBody)();

__attribute__((noinline)) void* ncdemo_worker(void* body) {
  reinterpret_cast<WorkerBody>(body)();
  __asm__ volatile("");
  return nullptr;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: names_crash_demo <cache dir> crash abort|segv [go file]\n"
            "       names_crash_demo <cache dir> read <out file>\n");
    return 2;
  }
  setenv("XDG_CACHE_HOME", argv[1], 1);
  setvbuf(stdout, nullptr, _IONBF, 0);
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;
  crash->setOnCrash(holdForDebugger);
  if (!crash->install()) return 4;

  if (strcmp(argv[2], "read") == 0) {
    fnd::Value json = FRJSONCodec::encode(crash->allReports(), FRJSONEncodeOptionNone);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
    return 0;
  }
  g_kind = argv[3];
  g_goFile = argc > 4 ? argv[4] : nullptr;
  if (pipe(g_pipe) != 0) return 2;
  pthread_mutex_lock(&g_heldMutex);

  WorkerBody bodies[kWorkers] = {
      ncdemo_condWait, ncdemo_cppWait,       ncdemo_sleep,      ncdemo_sleep, ncdemo_join,
      ncdemo_read,     ncdemo_lockHeldMutex, ncdemo_mallocLoop, ncdemo_spin,  ncdemo_deepRecursion};
  pthread_t threads[kWorkers];
  for (int i = 0; i < kWorkers; i++) {
    // The join waits for the second sleeper, which never ends.
    if (bodies[i] == ncdemo_join) g_joinTarget = threads[3];
    pthread_create(&threads[i], nullptr, ncdemo_worker, reinterpret_cast<void*>(bodies[i]));
  }
  while (g_ready.load() < kWorkers) usleep(1000);
  // Long enough for the waiting workers to be asleep in the kernel; the comparison does not
  // depend on it (a worker still on its way is compared wherever it is).
  usleep(100 * 1000);
  ncdemo_level1(reinterpret_cast<volatile int*>(0x8));
  return 0;
}
