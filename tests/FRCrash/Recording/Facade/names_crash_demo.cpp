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

#include <fstream>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("NamesCrashDemo", "com.example.NamesCrashDemo", "names_crash_demo", "1",
                        "1.0");

#define CRASH_DEMO_PREFIX ncdemo
#define CRASH_DEMO_RECURSION_DEPTH 40
#define CRASH_DEMO_RECURSION_BOTTOM sleep
#include "tests/support/CrashDemoWorkers.h"

namespace {
constexpr int kWorkers = 10;
const char* g_kind = "abort";
const char* g_goFile = nullptr;
pthread_mutex_t g_heldMutex = PTHREAD_MUTEX_INITIALIZER;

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

__attribute__((noinline)) void ncdemo_lockHeldMutex() {
  g_ready++;
  pthread_mutex_lock(&g_heldMutex);
  __asm__ volatile("");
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
  startCrashDemoWorkers(bodies, kWorkers);
  waitForCrashDemoWorkers(kWorkers);
  // Long enough for the waiting workers to be asleep in the kernel; the comparison does not
  // depend on it (a worker still on its way is compared wherever it is).
  usleep(100 * 1000);
  ncdemo_level1(reinterpret_cast<volatile int*>(0x8));
  return 0;
}
