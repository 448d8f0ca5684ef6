// Suspending many threads at once: every thread stops (and stays stopped) as with one call per
// thread, and a thread that cannot be stopped or does not exist spoils only its own answer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/mach/Mach.h"
#include "tests/support/TestWait.h"

namespace {

struct Worker {
  std::atomic<uint64_t> counter{0};
  std::atomic<thread_t> tid{0};
  bool blockSuspendSignal = false;
};

TEST(MachSuspendThreads, StopsEveryThreadOfTheBatchAndAnswersForEachOnItsOwn) {
  std::atomic<bool> stop{false};
  std::vector<Worker> workers(12);
  workers[5].blockSuspendSignal = true;  // cannot be stopped
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&w, &stop] {
      if (w.blockSuspendSignal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, mach_suspend_signal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      w.tid = mach_thread_self();
      while (!stop.load(std::memory_order_relaxed)) w.counter++;
    });
  }
  for (auto& w : workers) {
    while (w.tid.load() == 0 || w.counter.load() == 0) std::this_thread::yield();
  }

  std::vector<thread_act_t> batch;
  for (auto& w : workers) batch.push_back(w.tid.load());
  batch.push_back(0x3fffffff);  // no such thread
  std::vector<kern_return_t> results(batch.size(), -1);
  std::vector<void*> scratch(batch.size());
  mach_suspend_threads(batch.data(), int(batch.size()), results.data(), scratch.data());

  EXPECT_EQ(KERN_OPERATION_TIMED_OUT, results[5]);
  EXPECT_EQ(KERN_INVALID_ARGUMENT, results.back());
  std::vector<uint64_t> before;
  for (size_t i = 0; i < workers.size(); i++) {
    if (i != 5) EXPECT_EQ(KERN_SUCCESS, results[i]) << "thread " << i;
    before.push_back(workers[i].counter.load());
  }
  // The window in which a stopped thread must not move; the unstoppable one moves within it
  // or, on a busy machine, once it gets the processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testwait::waitFor([&] { return workers[5].counter.load() > before[5]; }))
      << "the unstoppable thread runs on";
  for (size_t i = 0; i < workers.size(); i++) {
    if (i == 5) continue;
    EXPECT_EQ(before[i], workers[i].counter.load()) << "thread " << i << " went on running";
    x86_thread_state64_t state;
    mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
    EXPECT_EQ(KERN_SUCCESS,
              thread_get_state(workers[i].tid, x86_THREAD_STATE64, thread_state_t(&state), &count));
  }

  // Suspension counts nest with single calls: one more suspend needs one more resume.
  ASSERT_EQ(KERN_SUCCESS, thread_suspend(workers[0].tid));
  for (size_t i = 0; i < workers.size(); i++) {
    EXPECT_EQ(i == 5 ? KERN_FAILURE : KERN_SUCCESS, thread_resume(workers[i].tid)) << i;
  }
  uint64_t held = workers[0].counter.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it must not move in this window
  EXPECT_EQ(held, workers[0].counter.load());
  EXPECT_EQ(KERN_SUCCESS, thread_resume(workers[0].tid));
  for (auto& w : workers) {
    uint64_t at = w.counter.load();
    while (w.counter.load() == at) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace
