// The deadlock monitor's watchdog thread: it ends as soon as the monitor is switched off, asleep
// or not, and leaves no reserved slot behind, so the monitor can be switched on and off for ever.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_Deadlock.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestWait.h"

namespace {

// The first 15 bytes of the watchdog's name: what the kernel keeps, and all a build without the
// thread-name interposition (the sanitizer build) can read back.
constexpr const char* kKernelName = "FRCrash Deadloc";

// The threads of this process named as the watchdog names itself.
int watchdogThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    thread_t thread = thread_t(atoi(entry->d_name));
    char name[64];
    if (thread != 0 && frthread_getThreadName(thread, name, sizeof name) &&
        std::string(name).rfind(kKernelName, 0) == 0) {
      count++;
    }
  }
  closedir(tasks);
  return count;
}

TEST(DeadlockMonitor, SwitchingOffEndsTheSleepingWatchdogAndGivesBackItsReservedSlot) {
  testsupport::ChildOutcome outcome = testsupport::runInChild([] {
    // A sleep far longer than the test's patience: only the cancel's wake ends it in time.
    frcm_setDeadlockHandlerWatchdogInterval(1000);
    FRCrashMonitorAPI* api = frcm_deadlock_getAPI();
    // More rounds than there are reserved slots.
    for (int round = 0; round < 15; round++) {
      api->setEnabled(true);
      if (!api->isEnabled() || !testwait::waitFor([] { return watchdogThreads() == 1; })) {
        printf("round %d: no watchdog\n", round);
        fflush(stdout);
        _exit(1);
      }
      api->setEnabled(false);
      if (api->isEnabled() || !testwait::waitFor([] { return watchdogThreads() == 0; })) {
        printf("round %d: the watchdog outlived its cancel\n", round);
        fflush(stdout);
        _exit(1);
      }
    }
  });
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output.find("Too many reserved threads"), std::string::npos) << outcome.output;
}

}  // namespace
