#include "FRCrash/Recording/FRCrashCachedData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"
#include "platform/mach/Mach.h"
#include "tests/support/TestWait.h"

namespace {

// A thread that names itself (longer than the kernel's 15 bytes) and waits until told to end.
struct NamedThread {
  explicit NamedThread(const char* name) {
    thread = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      tid = (thread_t)gettid();
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~NamedThread() {
    stop = true;
    thread.join();
  }
  std::atomic<thread_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::string nameOf(thread_t tid) {
  const char* name = frccd_getThreadName(tid);
  return name != nullptr ? name : "";
}

bool waitForName(thread_t tid, const std::string& name) {
  return testwait::waitFor([&] { return nameOf(tid) == name; });
}

// The cache is process-wide and refreshes at start, then four times a second apart: one test
// walks through that timeline.
TEST(FRCrashCachedData, NamesAppearAfterARefreshAndNotWhileFrozen) {
  // Threads are known by their pthread handles only where pthread_create is interposed.
  if (!mach_interposition_active()) GTEST_SKIP() << "interposition is off in this build";
  int count = -1;
  EXPECT_EQ(frccd_getAllThreads(&count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(frccd_getThreadName((thread_t)gettid()), nullptr);

  NamedThread first("cache test first thread");
  frccd_init(60);
  ASSERT_TRUE(waitForName(first.tid, "cache test first thread")) << nameOf(first.tid);
  const thread_t* threads = frccd_getAllThreads(&count);
  ASSERT_NE(threads, nullptr);
  bool listed = false;
  for (int i = 0; i < count; i++) listed = listed || threads[i] == first.tid;
  EXPECT_TRUE(listed);

  frccd_freeze();
  NamedThread second("cache test second thread");
  // Long enough for several refreshes, none of which may happen while frozen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(frccd_getThreadName(second.tid), nullptr);  // refreshes skipped while frozen
  EXPECT_EQ(frccd_getQueueName(second.tid), nullptr);
  frccd_unfreeze();
  frccd_unfreeze();  // unbalanced: must not leave the cache frozen for good
  EXPECT_TRUE(waitForName(second.tid, "cache test second thread")) << nameOf(second.tid);
}

}  // namespace
