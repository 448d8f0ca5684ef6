#include "platform/foundation/Dispatch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

struct MainState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::function<void()> wake;
  bool stop = false;
};

MainState& mainState() {
  static MainState* s = new MainState;  // lives until the process ends
  return *s;
}

class MainDispatchQueue final : public DispatchQueue {
 public:
  MainDispatchQueue() : DispatchQueue("com.apple.main-thread") {}
  void async(Job job) override {
    auto& s = mainState();
    std::function<void()> wake;
    {
      std::lock_guard lock(s.mutex);
      s.jobs.push_back(std::move(job));
      wake = s.wake;
    }
    s.cv.notify_all();
    if (wake) wake();
  }
  bool isCurrent() const override { return isMainThread(); }

 protected:
  Poster poster() override {
    return [this](Job job) { async(std::move(job)); };
  }
};

// Runs one pending main-queue job; false when there was none.
bool runOneMainJob() {
  auto& s = mainState();
  Job job;
  {
    std::lock_guard lock(s.mutex);
    if (s.jobs.empty()) return false;
    job = std::move(s.jobs.front());
    s.jobs.pop_front();
  }
  runJob(&DispatchQueue::main(), DispatchQueue::main().label(), job);
  return true;
}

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
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.cv.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
      if (s.stop) {
        s.stop = false;
        return;
      }
    }
    runOneMainJob();
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  auto& s = mainState();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds));
  while (!done()) {
    {
      std::unique_lock lock(s.mutex);
      if (!s.cv.wait_until(lock, deadline, [&] { return !s.jobs.empty(); })) {
        return done();
      }
    }
    runOneMainJob();
  }
  return true;
}

int RunLoop::drainPending() {
  size_t pending;
  {
    std::lock_guard lock(mainState().mutex);
    pending = mainState().jobs.size();
  }
  int ran = 0;
  // Only the jobs that were pending on entry: jobs they post wait for the next drain, so an
  // application loop gets to process its own events in between.
  while (pending-- > 0 && runOneMainJob()) ran++;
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

void MainQueue::setWakeHandler(std::function<void()> handler) {
  auto& s = mainState();
  std::lock_guard lock(s.mutex);
  s.wake = std::move(handler);
}

bool isMainThread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace fnd
