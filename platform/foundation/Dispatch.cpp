#include "platform/foundation/Dispatch.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "platform/foundation/QueueLabels.h"

namespace fnd {

namespace {

using Job = std::function<void()>;
using Clock = std::chrono::steady_clock;

// The queue whose job the current thread is running.
thread_local const void* tCurrentQueue = nullptr;

void runJob(const void* queue, const std::string& label, Job& job) {
  const void* previous = tCurrentQueue;
  tCurrentQueue = queue;
  setCurrentThreadQueueLabel(label.c_str());
  job();
  tCurrentQueue = previous;
  setCurrentThreadQueueLabel(nullptr);
}

// ---- serial queues

struct SerialState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool closing = false;
  std::string label;
};

void serialWorker(std::shared_ptr<SerialState> s) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s->mutex);
      s->cv.wait(lock, [&] { return s->closing || !s->jobs.empty(); });
      if (s->jobs.empty()) return;  // closing and drained
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    runJob(s.get(), s->label, job);
  }
}

void postSerial(const std::shared_ptr<SerialState>& s, Job job) {
  {
    std::lock_guard lock(s->mutex);
    s->jobs.push_back(std::move(job));
  }
  s->cv.notify_one();
}

class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label)
      : DispatchQueue(label), state_(std::make_shared<SerialState>()) {
    state_->label = std::move(label);
    std::thread(serialWorker, state_).detach();
  }
  ~SerialQueue() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->cv.notify_one();
  }
  void async(Job job) override { postSerial(state_, std::move(job)); }
  bool isCurrent() const override { return tCurrentQueue == state_.get(); }

 protected:
  Poster poster() override {
    return [s = state_](Job job) { postSerial(s, std::move(job)); };
  }

 private:
  std::shared_ptr<SerialState> state_;
};

// ---- global concurrent queues

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue(std::string label, int nice) : DispatchQueue(std::move(label)), nice_(nice) {}

  void async(Job job) override {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_ < kMaxThreads) {
        threads_++;
        spawn = true;
      }
    }
    if (spawn) {
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }
  bool isCurrent() const override { return tCurrentQueue == this; }

 protected:
  Poster poster() override {
    return [this](Job job) { async(std::move(job)); };
  }

 private:
  static constexpr int kMaxThreads = 16;

  void work() {
    if (nice_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        idle_++;
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        idle_--;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      runJob(this, label(), job);
    }
  }

  int nice_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

// ---- main queue

struct PendingJob {
  Job job;
  Clock::time_point posted;
};

struct MainState {
  std::mutex mutex;
  std::condition_variable cv;  // every change below is announced with notify_all
  std::deque<PendingJob> jobs;
  std::function<void()> wake;
  bool stop = false;
  uint64_t wakeUps = 0;  // RunLoop::wakeUp calls
  int servicing = 0;     // run, runUntil and drainPending calls in progress
  // The thread running a main-queue job, and how deeply (a job that runs a nested loop runs
  // further jobs on the same thread). No other thread takes a job meanwhile: the queue is serial.
  std::thread::id runner;
  int runnerDepth = 0;
  double standInDelay = MainQueue::kDefaultStandInDelay;
  std::once_flag standInStarted;
};

// The thread id of MainState::runner while runnerDepth > 0, for readers that must not lock.
std::atomic<long> g_mainQueueRunnerID{0};
thread_local bool tIsStandIn = false;

MainState& mainState() {
  static MainState* s = new MainState;  // lives until the process ends
  return *s;
}

// With the state's lock held: whether the calling thread may take the next job now.
bool mayTake(const MainState& s) {
  return !s.jobs.empty() && (s.runnerDepth == 0 || s.runner == std::this_thread::get_id());
}

// With the state's lock held: takes the next job and makes the calling thread its runner.
Job take(MainState& s) {
  Job job = std::move(s.jobs.front().job);
  s.jobs.pop_front();
  s.runner = std::this_thread::get_id();
  if (s.runnerDepth++ == 0) g_mainQueueRunnerID.store(syscall(SYS_gettid));
  return job;
}

// Runs a job taken with take(), then gives the queue back (also when the job throws).
void runTaken(Job& job) {
  struct GiveBack {
    ~GiveBack() {
      auto& s = mainState();
      {
        std::lock_guard lock(s.mutex);
        if (--s.runnerDepth == 0) g_mainQueueRunnerID.store(0);
      }
      s.cv.notify_all();
    }
  } giveBack;
  runJob(&DispatchQueue::main(), DispatchQueue::main().label(), job);
}

// Marks the calling thread as servicing the main queue for its lifetime.
struct Servicing {
  Servicing() {
    std::lock_guard lock(mainState().mutex);
    mainState().servicing++;
  }
  ~Servicing() {
    {
      std::lock_guard lock(mainState().mutex);
      mainState().servicing--;
    }
    mainState().cv.notify_all();
  }
};

// The stand-in: runs a main-queue job that has waited the stand-in delay while no run loop
// serviced the queue and no application loop owns it.
void standInLoop() {
  pthread_setname_np(pthread_self(), "main queue");
  tIsStandIn = true;
  auto& s = mainState();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.jobs.empty() || s.wake || s.servicing > 0 || s.runnerDepth > 0 || s.standInDelay < 0) {
      s.cv.wait(lock);
      continue;
    }
    auto due = s.jobs.front().posted + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(s.standInDelay));
    if (Clock::now() < due) {
      s.cv.wait_until(lock, due);
      continue;
    }
    Job job = take(s);
    lock.unlock();
    runTaken(job);
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
}

class MainDispatchQueue final : public DispatchQueue {
 public:
  MainDispatchQueue() : DispatchQueue("com.apple.main-thread") {}
  void async(Job job) override {
    auto& s = mainState();
    std::call_once(s.standInStarted, [] { std::thread(standInLoop).detach(); });
    std::function<void()> wake;
    {
      std::lock_guard lock(s.mutex);
      s.jobs.push_back({std::move(job), Clock::now()});
      wake = s.wake;
    }
    s.cv.notify_all();
    if (wake) wake();
  }
  bool isCurrent() const override { return isMainThread() || tCurrentQueue == this; }

 protected:
  Poster poster() override {
    return [this](Job job) { async(std::move(job)); };
  }
};

// ---- delayed jobs: one timer thread for the process

class Timer {
 public:
  static Timer& shared() {
    static Timer* t = new Timer;
    return *t;
  }
  void schedule(Clock::time_point when, DispatchQueue::Poster poster, Job job) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace(std::make_pair(when, seq_++), Entry{std::move(poster), std::move(job)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    DispatchQueue::Poster poster;
    Job job;
  };
  Timer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      Entry e = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      e.poster(std::move(e.job));
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> pending_;
  uint64_t seq_ = 0;
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

DispatchQueue& DispatchQueue::global(QueuePriority priority) {
  static GlobalQueue* high = new GlobalQueue("com.apple.root.user-initiated-qos", -5);
  static GlobalQueue* def = new GlobalQueue("com.apple.root.default-qos", 0);
  static GlobalQueue* low = new GlobalQueue("com.apple.root.utility-qos", 5);
  static GlobalQueue* background = new GlobalQueue("com.apple.root.background-qos", 19);
  switch (priority) {
    case QueuePriority::High:
      return *high;
    case QueuePriority::Low:
      return *low;
    case QueuePriority::Background:
      return *background;
    default:
      return *def;
  }
}

DispatchQueue& DispatchQueue::main() {
  static MainDispatchQueue* q = new MainDispatchQueue;
  return *q;
}

void DispatchQueue::sync(std::function<void()> job) {
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    job();
    done.set_value();
  });
  finished.wait();
}

void DispatchQueue::asyncAfter(double seconds, std::function<void()> job) {
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
  Timer::shared().schedule(when, poster(), std::move(job));
}

void RunLoop::run() {
  auto& s = mainState();
  Servicing servicing;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s.mutex);
      s.cv.wait(lock, [&] { return s.stop || mayTake(s); });
      if (s.stop) {
        s.stop = false;
        return;
      }
      job = take(s);
    }
    runTaken(job);
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  auto& s = mainState();
  Servicing servicing;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds));
  while (!done()) {
    Job job;
    {
      std::unique_lock lock(s.mutex);
      uint64_t wakeUps = s.wakeUps;
      if (!s.cv.wait_until(lock, deadline, [&] { return mayTake(s) || s.wakeUps != wakeUps; })) {
        return done();
      }
      if (!mayTake(s)) continue;  // woken to look at the condition again
      job = take(s);
    }
    runTaken(job);
  }
  return true;
}

int RunLoop::drainPending() {
  auto& s = mainState();
  Servicing servicing;
  size_t pending;
  {
    std::lock_guard lock(s.mutex);
    pending = s.jobs.size();
  }
  int ran = 0;
  // Only the jobs that were pending on entry: jobs they post wait for the next drain, so an
  // application loop gets to process its own events in between.
  while (pending-- > 0) {
    Job job;
    {
      std::unique_lock lock(s.mutex);
      // A job the stand-in took before this thread came finishes first.
      s.cv.wait(lock, [&] { return s.jobs.empty() || mayTake(s); });
      if (s.jobs.empty()) break;
      job = take(s);
    }
    runTaken(job);
    ran++;
  }
  return ran;
}

void RunLoop::stop() {
  auto& s = mainState();
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
  }
  s.cv.notify_all();
}

void RunLoop::wakeUp() {
  auto& s = mainState();
  {
    std::lock_guard lock(s.mutex);
    s.wakeUps++;
  }
  s.cv.notify_all();
}

void MainQueue::setWakeHandler(std::function<void()> handler) {
  auto& s = mainState();
  {
    std::lock_guard lock(s.mutex);
    s.wake = std::move(handler);
  }
  s.cv.notify_all();
}

void MainQueue::setStandInDelay(double seconds) {
  auto& s = mainState();
  {
    std::lock_guard lock(s.mutex);
    s.standInDelay = seconds;
  }
  s.cv.notify_all();
}

long MainQueue::runningThreadID() {
  return g_mainQueueRunnerID.load();
}

bool MainQueue::isStandIn() {
  return tIsStandIn;
}

bool isMainThread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace fnd
