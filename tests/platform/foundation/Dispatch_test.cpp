#include "platform/foundation/Dispatch.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/QueueLabels.h"
#include "tests/support/TestWait.h"

using fnd::DispatchQueue;
using fnd::RunLoop;

TEST(Dispatch, SerialQueueKeepsOrderAndRunsOneAtATime) {
  auto q = DispatchQueue::serial("test.serial");
  std::vector<int> seen;
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 200; i++) {
    q->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  q->sync([] {});
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(Dispatch, PendingJobsRunAfterTheLastHandleIsGone) {
  std::atomic<int> ran{0};
  {
    auto q = DispatchQueue::serial("test.dropped");
    for (int i = 0; i < 10; i++) q->async([&] { ran++; });
  }
  EXPECT_TRUE(testwait::waitFor([&] { return ran == 10; })) << ran.load();
}

TEST(Dispatch, MainQueueRunsOnTheRunLoopThreadInOrder) {
  ASSERT_TRUE(fnd::isMainThread());  // gtest runs tests on the main thread
  std::vector<int> seen;
  bool onMain = true;
  std::thread poster([&] {
    for (int i = 0; i < 50; i++) {
      DispatchQueue::main().async([&, i] {
        onMain = onMain && fnd::isMainThread() && DispatchQueue::main().isCurrent();
        seen.push_back(i);
      });
    }
  });
  poster.join();
  EXPECT_TRUE(RunLoop::runUntil([&] { return seen.size() == 50; }, 30));
  EXPECT_TRUE(onMain);
  for (int i = 0; i < 50; i++) EXPECT_EQ(seen[i], i);
}

TEST(Dispatch, AsyncAfterWaitsAndRunUntilTimesOut) {
  bool fired = false;
  std::chrono::steady_clock::time_point firedAt;
  auto start = std::chrono::steady_clock::now();
  DispatchQueue::main().asyncAfter(0.05, [&] {
    fired = true;
    firedAt = std::chrono::steady_clock::now();
  });
  // Not "fired within 10 ms": a busy machine may hold this thread past the 50 ms before it
  // gets to look. The job's own clock says whether it ran early.
  EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 0.01));
  EXPECT_TRUE(RunLoop::runUntil([&] { return fired; }, 30));
  EXPECT_GE(firedAt - start, std::chrono::milliseconds(50));
}

TEST(Dispatch, RunStopsWhenAsked) {
  DispatchQueue::global().async([] { DispatchQueue::main().async([] { RunLoop::stop(); }); });
  RunLoop::run();  // returns: the stop job ran on this thread
  SUCCEED();
}

// Restores the main queue's stand-in delay and wake handler when a test ends.
struct MainQueueSettings {
  explicit MainQueueSettings(double standInDelay) { fnd::MainQueue::setStandInDelay(standInDelay); }
  ~MainQueueSettings() {
    fnd::MainQueue::setWakeHandler({});
    fnd::MainQueue::setStandInDelay(fnd::MainQueue::kDefaultStandInDelay);
    RunLoop::drainPending();
  }
};

// A program whose main thread never runs a loop of ours (a plain main(), a server) still gets its
// main-queue jobs run: serially, in order, off the main thread.
TEST(Dispatch, MainQueueJobsRunWithoutARunLoop) {
  MainQueueSettings settings(0.05);
  std::mutex mutex;
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, onMainThread{false}, notCurrent{false};
  std::thread poster([&] {
    for (int i = 0; i < 50; i++) {
      DispatchQueue::main().async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (fnd::isMainThread()) onMainThread = true;
        if (!DispatchQueue::main().isCurrent()) notCurrent = true;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(i);
        }
        running.fetch_sub(1);
      });
    }
  });
  poster.join();
  ASSERT_TRUE(testwait::waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 50;
  }));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onMainThread);
  EXPECT_FALSE(notCurrent);
  for (int i = 0; i < 50; i++) EXPECT_EQ(seen[i], i);
}

// An application loop that has installed its wake handler owns the queue, and so does a program
// that has set the delay negative: the stand-in leaves their jobs to the main thread.
TEST(Dispatch, MainQueueStandInLeavesAnApplicationLoopsJobsAlone) {
  for (bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "wake handler" : "negative delay");
    MainQueueSettings settings(withHandler ? 0 : -1);
    std::atomic<int> wakes{0};
    if (withHandler) fnd::MainQueue::setWakeHandler([&] { wakes++; });
    std::atomic<bool> ran{false}, onMainThread{false};
    DispatchQueue::main().async([&] {
      onMainThread = fnd::isMainThread();
      ran = true;
    });
    // Long enough for a stand-in with no delay to have taken the job many times over.
    EXPECT_FALSE(testwait::waitFor([&] { return ran.load(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(RunLoop::drainPending(), 1);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(wakes, withHandler ? 1 : 0);
  }
}

// When the main thread starts servicing the queue while the stand-in runs a job, it waits for
// that job and then takes over: no two jobs at once, order kept.
TEST(Dispatch, MainThreadTakesTheMainQueueOverFromTheStandIn) {
  MainQueueSettings settings(0);
  std::atomic<bool> release{false}, firstStarted{false}, firstDone{false};
  std::atomic<bool> firstOnMain{true}, secondAfterFirst{false}, secondOnMain{false};
  std::atomic<bool> secondDone{false};
  DispatchQueue::main().async([&] {
    firstOnMain = fnd::isMainThread();
    firstStarted = true;
    testwait::waitFor([&] { return release.load(); });
    firstDone = true;
  });
  ASSERT_TRUE(testwait::waitFor([&] { return firstStarted.load(); }));
  DispatchQueue::main().async([&] {
    secondAfterFirst = firstDone.load();
    secondOnMain = fnd::isMainThread();
    secondDone = true;
  });
  std::thread releaser([&] {
    usleep(100 * 1000);
    release = true;
  });
  EXPECT_TRUE(RunLoop::runUntil([&] { return secondDone.load(); }, 30));
  releaser.join();
  EXPECT_FALSE(firstOnMain);
  EXPECT_TRUE(secondAfterFirst);
  EXPECT_TRUE(secondOnMain);
}

// A condition that another thread makes true ends runUntil at once when that thread wakes it.
TEST(Dispatch, WakeUpMakesRunUntilLookAgain) {
  std::atomic<bool> done{false};
  std::thread setter([&] {
    usleep(50 * 1000);
    done = true;
    RunLoop::wakeUp();
  });
  // Without the wake-up the loop would sleep out its ten minutes (past the test's time-out).
  EXPECT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 600));
  setter.join();
}

TEST(Dispatch, GlobalQueueRunsConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<bool> bothIn{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 2; i++) {
    DispatchQueue::global(fnd::QueuePriority::Background).async([&] {
      inside++;
      if (testwait::waitFor([&] { return inside == 2; })) bothIn = true;
      done++;
    });
  }
  // Longer than the jobs wait, so that they never outlive the counters they use.
  ASSERT_TRUE(testwait::waitFor([&] { return done == 2; }, 2 * testwait::kDeadline));
  EXPECT_TRUE(bothIn);
}

TEST(QueueLabels, AThreadRunningAQueueJobReportsItsLabel) {
  auto q = DispatchQueue::serial("com.example.labelled");
  std::atomic<pid_t> tid{0};
  std::atomic<bool> release{false};
  q->async([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!release) usleep(1000);
  });
  while (tid == 0) usleep(1000);
  char buf[64];
  ASSERT_TRUE(fnd::queueLabelForThread(tid, buf, sizeof buf));
  EXPECT_STREQ(buf, "com.example.labelled");
  char small[5];
  ASSERT_TRUE(fnd::queueLabelForThread(tid, small, sizeof small));
  EXPECT_STREQ(small, "com.");
  release = true;
  q->sync([] {});
  // sync returns as its job ends; the worker clears its label a moment later, between jobs.
  EXPECT_TRUE(testwait::waitFor([&] { return !fnd::queueLabelForThread(tid, buf, sizeof buf); }));
  EXPECT_FALSE(fnd::queueLabelForThread(static_cast<pid_t>(syscall(SYS_gettid)), buf, 64));
}
