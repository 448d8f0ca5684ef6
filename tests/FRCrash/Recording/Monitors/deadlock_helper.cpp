// A program with the deadlock monitor on, under a private cache directory:
//
//   deadlock_helper <cache dir> <scenario> <interval>   install, then run the scenario
//   deadlock_helper <cache dir> read <out file>         write the stored reports as JSON
//
// Scenarios:
//   job-blocks       the main thread runs the main queue; one of its jobs waits for a lock that
//                    another thread holds for ever
//   late-job-blocks  as job-blocks, but the main thread comes to its queue only after the
//                    stand-in has run its first jobs
//   main-blocks      the main thread never services the queue and waits for that lock itself
//   stand-in-blocks  the main thread sleeps; the main queue's stand-in runs the job that waits
//   busy             the main thread runs short jobs for ten intervals, then ends normally
//   slow-crash       the main thread faults while the main queue runs, and the report of that
//                    crash takes several intervals to write
//   turned-off       the watchdog runs with the interval, then the interval is set to 0 and the
//                    main thread waits for the lock for several intervals, then ends normally
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"

FND_DECLARE_MAIN_BUNDLE("DeadlockHelper", "com.example.DeadlockHelper", "deadlock_helper", "1",
                        "1.0");

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_lockTaken{false};

void* holdLockForEver(void*) {
  pthread_mutex_lock(&g_lock);
  g_lockTaken = true;
  for (;;) pause();
  return nullptr;
}

void sleepSeconds(double seconds) {
  struct timespec pause = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

void startLockHolder() {
  pthread_t holder;
  pthread_create(&holder, nullptr, holdLockForEver, nullptr);
  while (!g_lockTaken) sleepSeconds(0.001);
}

double monotonicSeconds() {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A short job that posts the next one until the deadline.
void postShortJobs(double deadline) {
  fnd::DispatchQueue::main().async([deadline] {
    double until = monotonicSeconds() + 0.01;
    while (monotonicSeconds() < until) {
    }
    if (monotonicSeconds() < deadline) postShortJobs(deadline);
  });
}

}  // namespace

// Exported and never inlined, so that the report names them.
extern "C" {

__attribute__((noinline)) void deadlock_wait_for_lock(void) {
  pthread_mutex_lock(&g_lock);
  __asm__ volatile("");
}

double g_interval = 0;

// The crash report's user section: takes four intervals (async-signal-safe sleeps).
void slowReportSection(const FRCrashReportWriter*) {
  sleepSeconds(4 * g_interval);
}

__attribute__((noinline)) void deadlock_fault(void) {
  *(volatile int*)nullptr = 1;
}

__attribute__((noinline)) void deadlock_main_sleeps(void) {
  for (;;) sleepSeconds(1);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: deadlock_helper <cache dir> <scenario> <interval | out file>\n");
    return 2;
  }
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string scenario = argv[2];
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;

  if (scenario == "read") {
    if (!crash->install()) return 4;
    fnd::Value json = FRJSONCodec::encode(crash->allReports(), FRJSONEncodeOptionNone);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
    return 0;
  }

  double interval = atof(argv[3]);
  g_interval = interval;
  crash->setMonitoring(crash->monitoring() | FRCrashMonitorTypeMainThreadDeadlock);
  crash->setDeadlockWatchdogInterval(interval);
  if (!crash->install()) return 4;
  printf("installed, monitors 0x%x\n", crash->monitoring());
  fflush(stdout);

  if (scenario == "job-blocks" || scenario == "late-job-blocks") {
    if (scenario == "late-job-blocks") {
      fnd::MainQueue::setStandInDelay(0.05);
      sleepSeconds(0.5);  // busy elsewhere: the stand-in runs what was posted meanwhile
    }
    startLockHolder();
    fnd::DispatchQueue::main().async([] { deadlock_wait_for_lock(); });
    fnd::RunLoop::run();
  } else if (scenario == "main-blocks") {
    startLockHolder();
    deadlock_wait_for_lock();
  } else if (scenario == "stand-in-blocks") {
    fnd::MainQueue::setStandInDelay(0.05);
    startLockHolder();
    fnd::DispatchQueue::main().async([] { deadlock_wait_for_lock(); });
    deadlock_main_sleeps();
  } else if (scenario == "slow-crash") {
    crash->setOnCrash(slowReportSection);
    fnd::DispatchQueue::main().async([] { deadlock_fault(); });
    fnd::RunLoop::runUntil([] { return false; }, 3 * interval);
    fnd::RunLoop::run();
  } else if (scenario == "busy") {
    double deadline = monotonicSeconds() + 10 * interval;
    postShortJobs(deadline);
    fnd::RunLoop::runUntil([deadline] { return monotonicSeconds() >= deadline; }, 30 * interval);
    printf("busy main thread finished\n");
    return 0;
  } else if (scenario == "turned-off") {
    // Long enough for the watchdog to be at work with the interval.
    fnd::RunLoop::runUntil([] { return false; }, 3 * interval);
    crash->setDeadlockWatchdogInterval(0);
    startLockHolder();
    // The main thread waits for the lock for eight intervals, then gives up and ends.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    double end = double(deadline.tv_sec) + double(deadline.tv_nsec) / 1e9 + 8 * interval;
    deadline.tv_sec = time_t(end);
    deadline.tv_nsec = long((end - double(time_t(end))) * 1e9);
    int rc = pthread_mutex_timedlock(&g_lock, &deadline);
    printf("main thread gave up waiting: %s\n", strerror(rc));
    return 0;
  }
  return 2;
}
