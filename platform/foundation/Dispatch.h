// Queues: serial queues, global concurrent queues by priority, and the main queue, which runs on
// the main thread's run loop. Jobs posted to one serial queue (or the main queue) run one at a
// time in the order they were posted.
//
// The main queue belongs to the main thread while the main thread services it: headless programs
// and tests call RunLoop::run / RunLoop::runUntil / RunLoop::drainPending; the installer lets Qt's
// event loop drain it (see MainQueue::setWakeHandler). A program that does neither (a plain C++
// program, a server, a Qt program of its own) still gets its main-queue jobs run: a job that has
// waited MainQueue's stand-in delay (2 s unless set) without the main thread servicing the queue
// is run by the main queue's stand-in, a thread of this library. Either way the main queue stays
// serial: one job at a time, in the order posted; DispatchQueue::main().isCurrent() is true inside
// every main-queue job, isMainThread() only on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace fnd {

enum class QueuePriority { High, Default, Low, Background };

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;

  // A new serial queue with its own worker thread. Jobs still pending when the last handle goes
  // away are run first; the worker then ends.
  static std::shared_ptr<DispatchQueue> serial(std::string label);
  // The process-wide concurrent queue of a priority (lives until the process ends).
  static DispatchQueue& global(QueuePriority priority = QueuePriority::Default);
  // The main queue.
  static DispatchQueue& main();

  virtual void async(std::function<void()> job) = 0;
  // Runs the job on the queue and waits for it. Calling it from a job of the same serial queue
  // deadlocks, as it would on the original platform.
  void sync(std::function<void()> job);
  // Posts the job after a delay in seconds.
  void asyncAfter(double seconds, std::function<void()> job);

  const std::string& label() const { return label_; }
  // True on a thread that is running a job of this queue (for the main queue: on the main thread).
  virtual bool isCurrent() const = 0;

  // Something that posts a job to this queue and stays valid after the queue handle is gone.
  using Poster = std::function<void(std::function<void()>)>;

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  virtual Poster poster() = 0;

 private:
  std::string label_;
};

// The main queue's run loop.
class RunLoop {
 public:
  // Runs main-queue jobs on the calling thread until stop() is called.
  static void run();
  // Runs main-queue jobs until done() returns true (checked after every job) or the timeout in
  // seconds passes; returns done()'s last answer.
  static bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
  // Runs the jobs that are pending now; returns how many ran.
  static int drainPending();
  static void stop();
  // Makes a waiting run/runUntil check its condition again (for a condition that changes on
  // another thread without a main-queue job).
  static void wakeUp();
};

class MainQueue {
 public:
  // Called (on any thread) whenever a job is posted to the main queue, so that an application
  // loop can schedule RunLoop::drainPending on the main thread. Empty: the run loop's own wait
  // is woken instead. While a handler is set the stand-in runs nothing: the application loop
  // owns the queue.
  static void setWakeHandler(std::function<void()> handler);

  // How long a main-queue job waits for the main thread before the stand-in runs it, in seconds
  // (default kDefaultStandInDelay). Negative: never; the program promises that its main thread
  // services the queue (an application loop that installs its wake handler a little later).
  static constexpr double kDefaultStandInDelay = 2.0;
  static void setStandInDelay(double seconds);

  // The Linux thread id of the thread running a main-queue job right now (the main thread, a
  // thread running RunLoop, or the stand-in), 0 when none is. A plain atomic read: a watchdog may
  // ask it while every other thread is stopped.
  static long runningThreadID();
  // True on the stand-in's thread: it runs main-queue jobs, but the queue is not its own.
  static bool isStandIn();
};

bool isMainThread();

// A once-only gate (dispatch_once).
using OnceGate = std::once_flag;
template <typename F>
void runOnce(OnceGate& gate, F&& f) {
  std::call_once(gate, std::forward<F>(f));
}

}  // namespace fnd
