#include "platform/foundation/Dispatch.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
