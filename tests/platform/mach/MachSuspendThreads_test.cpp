// Suspending many threads at once: every thread stops (and stays stopped) as with one call per
// thread, and a thread that cannot be stopped or does not exist spoils only its own answer. What
// can be learnt of a thread that cannot be stopped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/mach/Mach.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/UnstoppableThreads.h"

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
    if (i != 5) {
      EXPECT_EQ(KERN_SUCCESS, results[i]) << "thread " << i;
    }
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

TEST(MachSuspendThreads, OfAThreadBlockedInASystemCallTheKernelStillTellsStackAndAddress) {
  testsupport::UnstoppableThreads unstoppable;
  thread_act_t batch[] = {unstoppable.readerTid.load(), unstoppable.spinnerTid.load()};
  kern_return_t results[2];
  void* scratch[2];
  mach_suspend_threads(batch, 2, results, scratch);
  EXPECT_EQ(KERN_OPERATION_TIMED_OUT, results[0]);
  EXPECT_EQ(KERN_OPERATION_TIMED_OUT, results[1]);

  // The reader is in the kernel: it may not have got there yet, so look until it has.
  uint64_t sp = 0, ip = 0;
  long nr = -2;
  for (int i = 0; i < 10000 && !mach_thread_blocked_state(unstoppable.readerTid, &sp, &ip, &nr);
       i++) {
    usleep(1000);
  }
  EXPECT_EQ(SYS_read, nr);
  EXPECT_GE(sp, unstoppable.low);
  EXPECT_LT(sp, unstoppable.high);
  Dl_info info;
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(ip), &info));
  EXPECT_NE(nullptr, strstr(info.dli_fname, "libc.so")) << info.dli_fname;
  // A running thread has nothing to tell, nor has one that does not exist.
  EXPECT_FALSE(mach_thread_blocked_state(unstoppable.spinnerTid, &sp, &ip, &nr));
  EXPECT_FALSE(mach_thread_blocked_state(0x3fffffff, &sp, &ip, &nr));
}

TEST(MachSuspendThreads, AThreadThatHasEndedIsGivenUpInsteadOfAwaited) {
  // The main thread of a child process ends on its own and stays a zombie while the process
  // lives: the stop request is accepted but can never be answered. It must be seen as gone, not
  // timed out.
  testsupport::ChildOutcome child = testsupport::runInChild([] {
    static thread_t mainTid;
    mainTid = mach_thread_self();
    pthread_t worker;
    pthread_create(
        &worker, nullptr,
        [](void*) -> void* {
          // Wait until the main thread has become a zombie.
          for (int i = 0; i < 10000; i++) {
            char path[64], text[256];
            snprintf(path, sizeof path, "/proc/self/task/%u/stat", mainTid);
            FILE* f = fopen(path, "r");
            bool zombie = f != nullptr && fgets(text, sizeof text, f) != nullptr &&
                          strstr(text, ") Z ") != nullptr;
            if (f != nullptr) fclose(f);
            if (zombie) break;
            usleep(1000);
          }
          kern_return_t kr = thread_suspend(mainTid);
          _exit(kr == KERN_INVALID_ARGUMENT ? 0 : 10 + kr);
        },
        nullptr);
    syscall(SYS_exit, 0);  // this thread only, without unwinding through the test framework
  });
  ASSERT_GE(child.exitCode, 0) << "signal " << child.termSignal << ": " << child.output;
  EXPECT_EQ(0, child.exitCode) << "thread_suspend answered " << child.exitCode - 10;
}
