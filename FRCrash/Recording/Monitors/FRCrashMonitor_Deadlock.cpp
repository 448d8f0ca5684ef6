// Not crash-time code: see FRCrashMonitor_Deadlock.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Deadlock.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRDebug.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/foundation/Dispatch.h"
#include "platform/mach/Mach.h"

namespace {

constexpr const char* kThreadName = "FRCrash Deadlock Detection Thread";
// How long a watchdog without an interval sleeps between looks at its settings.
constexpr double kIdleSleepSeconds = 5.0;
constexpr int kMaxStackDepth = 100;

std::atomic<bool> g_isEnabled{false};
std::atomic<double> g_watchdogInterval{0};
// The thread that runs the main queue as its own, learned once from a job posted to it; 0 until
// then. The stand-in running that job teaches nothing: it only fills in for the queue's owner.
std::atomic<thread_t> g_mainQueueThread{0};
std::atomic<bool> g_mainQueueThreadRequested{false};
// The watchdog of the current enabling. Its own thread keeps it alive until it is cancelled, and
// it is cancelled only after it was taken out of here, so the pointer is valid while it is here.
// A raw pointer on purpose: switching the monitor off happens after a crash, where nothing may be
// freed.
std::atomic<FRCrashDeadlockMonitor*> g_currentMonitor{nullptr};

// Every sleeping watchdog waits on this word; it changes when one is cancelled or the interval
// changes, so a sleeper never outlives its cancel by a whole sleep.
std::atomic<uint32_t> g_wakeWord{0};
static_assert(sizeof(g_wakeWord) == sizeof(uint32_t), "a futex word is 32 bits");

void wakeWatchdogs() {
  g_wakeWord.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wakeWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

double monotonicSeconds() {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sleeps for the given seconds. False when woken before (a cancel, a new interval).
bool sleepUnlessWoken(double seconds) {
  uint32_t seen = g_wakeWord.load();
  double deadline = monotonicSeconds() + seconds;
  for (;;) {
    if (g_wakeWord.load() != seen) return false;
    double remaining = deadline - monotonicSeconds();
    if (remaining <= 0) return true;
    // At most a day per wait: an absurd interval sleeps in pieces instead of overflowing.
    if (remaining > 86400) remaining = 86400;
    struct timespec timeout;
    timeout.tv_sec = time_t(remaining);
    timeout.tv_nsec = long((remaining - double(timeout.tv_sec)) * 1e9);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wakeWord), FUTEX_WAIT_PRIVATE, seen, &timeout,
            nullptr, 0);
  }
}

// Whether the registry leaves this monitor out while a debugger is attached: then a watchdog that
// was enabled before the debugger came must keep quiet too (a process stopped at a breakpoint
// answers no main-queue job).
bool debuggerMasksMonitor() {
  return (FRCrashMonitorTypeDebuggerUnsafe & FRCrashMonitorTypeMainThreadDeadlock) != 0 &&
         frdebug_isBeingTraced();
}

// The thread to report. A main-queue job that is running now and has not returned for an interval
// is what holds the queue up: its thread is the stuck one, whether that is the main thread, a
// thread running the queue's loop, or the stand-in. With no job running the queue waits for its
// owner, which is not coming back to it: the thread learned as the queue's own, or the process's
// main thread (its thread id is the process id) when none was learned. Called with every other
// thread stopped; only atomic reads.
thread_t stuckThread() {
  long running = fnd::MainQueue::runningThreadID();
  if (running != 0) return thread_t(running);
  thread_t owner = g_mainQueueThread.load();
  return owner != 0 ? owner : thread_t(getpid());
}

void requestMainQueueThread() {
  if (g_mainQueueThreadRequested.exchange(true)) return;
  fnd::DispatchQueue::main().async([] {
    if (fnd::MainQueue::isStandIn()) {
      // Asked again at the next enabling: the owner may service its queue by then.
      g_mainQueueThreadRequested.store(false);
      return;
    }
    g_mainQueueThread.store(frthread_self());
  });
}

FRCrash_MonitorContext g_monitorContext;

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled.load()) return;
  if (isEnabled) {
    requestMainQueueThread();
    std::shared_ptr<FRCrashDeadlockMonitor> monitor = FRCrashDeadlockMonitor::init();
    if (!monitor) return;  // stays off; init has said why
    FRCrashDeadlockMonitor* previous = g_currentMonitor.exchange(monitor.get());
    if (previous != nullptr) previous->cancel();
    g_isEnabled.store(true);
  } else {
    // Also runs after a crash: an atomic store, an exchange and a futex wake.
    g_isEnabled.store(false);
    FRCrashDeadlockMonitor* current = g_currentMonitor.exchange(nullptr);
    if (current != nullptr) current->cancel();
  }
}

bool isEnabled() {
  return g_isEnabled.load();
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, nullptr};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_deadlock_getAPI(void) {
  return &g_api;
}

void frcm_setDeadlockHandlerWatchdogInterval(double seconds) {
  // NaN counts as no interval: nothing compares above 0.
  if (std::isnan(seconds)) seconds = 0;
  if (g_watchdogInterval.exchange(seconds) != seconds) wakeWatchdogs();
}

double frcm_deadlockHandlerWatchdogInterval(void) {
  return g_watchdogInterval.load();
}

}  // extern "C"

std::shared_ptr<FRCrashDeadlockMonitor> FRCrashDeadlockMonitor::init() {
  std::shared_ptr<FRCrashDeadlockMonitor> monitor(new FRCrashDeadlockMonitor());
  try {
    std::thread([monitor] { monitor->runMonitor(); }).detach();
  } catch (const std::system_error& error) {
    FRLOG_ERROR("Could not start the deadlock watchdog thread: %s", error.what());
    return nullptr;
  }
  return monitor;
}

void FRCrashDeadlockMonitor::cancel() {
  cancelled_.store(true);
  wakeWatchdogs();
}

void FRCrashDeadlockMonitor::watchdogPulse() {
  // Posting to the main queue allocates, and a free may give memory back to the system: not while
  // a crash is being reported, which reads memory the allocator could unmap.
  if (!frmc_beginMappingChanges()) return;
  setAwaitingResponse(true);
  {
    std::shared_ptr<FRCrashDeadlockMonitor> self = shared_from_this();
    fnd::DispatchQueue::main().async([self] { self->watchdogAnswer(); });
  }
  frmc_endMappingChanges();
}

void FRCrashDeadlockMonitor::watchdogAnswer() {
  setAwaitingResponse(false);
}

void FRCrashDeadlockMonitor::handleDeadlock() {
  if (isCancelled() || !g_isEnabled.load() || debuggerMasksMonitor()) return;
  // A thread that is handling a crash has the environment: the process is ending already, and a
  // report from here would be taken for a crash inside the crash handler.
  if (!frmc_trySuspendEnvironment()) return;
  frcm_notifyFatalExceptionCaptured(false);

  // The stuck thread's context is the crashed one: the report then lists every thread and marks
  // the stuck one as the thread that crashed, with its stack.
  FRMachineContext machineContext;
  frmc_getContextForThread(stuckThread(), &machineContext, true);
  FRStackCursor stackCursor;
  frsc_initWithMachineContext(&stackCursor, kMaxStackDepth, &machineContext);
  char eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  frcm_generateEventID(eventID);

  FRCrash_MonitorContext* crashContext = &g_monitorContext;
  memset(crashContext, 0, sizeof(*crashContext));
  crashContext->crashType = FRCrashMonitorTypeMainThreadDeadlock;
  crashContext->eventID = eventID;
  crashContext->registersAreValid = false;
  crashContext->offendingMachineContext = &machineContext;
  crashContext->stackCursor = &stackCursor;

  FRLOG_ERROR("Main thread deadlocked: the main queue ran no job for %g seconds",
              g_watchdogInterval.load());
  frcm_handleException(crashContext);
  frmc_resumeEnvironment();
  abort();
}

void FRCrashDeadlockMonitor::runMonitor() {
  pid_t self = pid_t(syscall(SYS_gettid));
  mach_set_current_thread_name(kThreadName);
  monitorThread_.store(self);
  // Never stopped by a crash on another thread: a reserved thread. It then sees the environment
  // taken and reports nothing (handleDeadlock).
  frmc_addReservedThread(thread_t(self));
  while (!isCancelled()) {
    double interval = g_watchdogInterval.load();
    bool checking = interval > 0;
    if (!sleepUnlessWoken(checking ? interval : kIdleSleepSeconds)) {
      continue;  // cancelled, or a new interval: the main queue gets a whole new one
    }
    if (isCancelled()) break;
    if (!checking) continue;
    if (awaitingResponse()) {
      handleDeadlock();
    } else {
      watchdogPulse();
    }
  }
  frmc_removeReservedThread(thread_t(self));
  monitorThread_.store(0);
}
