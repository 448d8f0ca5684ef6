// The main-thread deadlock monitor: a watchdog thread posts a small job to the main queue every
// interval and, when the job has not run by the next tick, reports the thread that holds the main
// queue up and aborts the process.
//
// Not crash-time code, and kept out of the crash-time library on purpose: the watchdog starts a
// thread and posts to the main queue. Only two of its paths run where the crash-time rules hold:
// switching it off (the registry does that after every crash: one atomic store and a futex wake)
// and handleDeadlock once it has stopped every other thread (crash-time calls only).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

extern "C" {

FRCrashMonitorAPI* frcm_deadlock_getAPI(void);

// Seconds between two ticks of the watchdog; 0 or less checks nothing. A watchdog that is asleep
// starts its wait again with the new interval.
void frcm_setDeadlockHandlerWatchdogInterval(double seconds);
double frcm_deadlockHandlerWatchdogInterval(void);
}

// One watchdog: made when the monitor is enabled, cancelled when it is disabled. Its thread holds
// it while it runs, and each posted answer job while it waits.
class FRCrashDeadlockMonitor : public std::enable_shared_from_this<FRCrashDeadlockMonitor> {
 public:
  // Starts the watchdog thread, "FRCrash Deadlock Detection Thread". None when the thread could
  // not be started (logged).
  static std::shared_ptr<FRCrashDeadlockMonitor> init();

  // The thread ends at once, also from inside a sleep. Async-signal-safe.
  void cancel();
  // Marks the main queue as owing an answer and posts the job that gives it.
  void watchdogPulse();
  // Run by the main queue.
  void watchdogAnswer();
  // Writes a deadlock report of the thread that holds the main queue up, then aborts. Returns
  // without a report when a debugger masks the monitor, when the monitor was switched off
  // meanwhile, or when another thread is already handling a crash.
  void handleDeadlock();
  // The watchdog thread's loop.
  void runMonitor();

  // The watchdog thread's id (0 until it runs, and after it ended).
  pid_t monitorThread() const { return monitorThread_.load(); }
  bool awaitingResponse() const { return awaitingResponse_.load(); }
  void setAwaitingResponse(bool awaiting) { awaitingResponse_.store(awaiting); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  FRCrashDeadlockMonitor() = default;

  std::atomic<pid_t> monitorThread_{0};
  std::atomic<bool> awaitingResponse_{false};
  std::atomic<bool> cancelled_{false};
};
