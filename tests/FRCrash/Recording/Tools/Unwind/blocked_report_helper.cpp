// Faults on its main thread, with the signal monitor installed and the report writer as its event
// callback, while two threads that block every signal wait three frames deep: one in nanosleep,
// one in sigwait. Neither can be stopped, so the report walks them from what the kernel tells of
// their system calls. Prints "ready" once both sleep in the kernel, just before the fault.
//
//   blocked_report_helper <report path>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "tests/support/TestWait.h"

#define CRASH_DEMO_PREFIX brdemo
#define CRASH_DEMO_RECURSION_DEPTH 1
#define CRASH_DEMO_RECURSION_BOTTOM sleep
#include "tests/support/CrashDemoWorkers.h"

namespace {

const char* g_reportPath = "";

void onEvent(FRCrash_MonitorContext* context) {
  frcrashreport_writeStandardReport(context, g_reportPath);
}

// Threads of this process other than the caller that sleep in the kernel.
int sleepingThreads() {
  int sleeping = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t self = pid_t(syscall(SYS_gettid));
  while (struct dirent* entry = readdir(tasks)) {
    pid_t tid = pid_t(atoi(entry->d_name));
    if (tid > 0 && tid != self && testwait::threadState(tid) == 'S') sleeping++;
  }
  closedir(tasks);
  return sleeping;
}

}  // namespace

extern "C" __attribute__((noinline)) void brdemo_fault(volatile int* p) {
  *p = 42;
  __asm__ volatile("");
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_reportPath = argv[1];
  WorkerBody bodies[] = {brdemo_blockedSleep, brdemo_blockedSigwait};
  startCrashDemoWorkers(bodies, 2);
  waitForCrashDemoWorkers(2);
  if (!testwait::waitFor([] { return sleepingThreads() >= 2; })) return 3;
  frcm_setEventCallback(onEvent);
  frcm_setActiveMonitors(FRCrashMonitorTypeSignal);
  printf("ready\n");
  fflush(stdout);
  brdemo_fault(reinterpret_cast<volatile int*>(0x8));
  return 4;
}
