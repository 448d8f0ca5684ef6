// Two threads that no signal reaches, so that stopping them by a signal cannot work: one waits in
// read() on a pipe (blocked in the kernel, which can still tell its stack pointer and instruction
// address), the other spins. Both run until the fixture ends.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/mach/Mach.h"

namespace testsupport {

struct UnstoppableThreads {
  UnstoppableThreads() {
    EXPECT_EQ(0, pipe(fds));
    reader = std::thread([this] {
      blockAll();
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      void* base;
      size_t size;
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
      low = uintptr_t(base);
      high = low + size;
      readerTid = mach_thread_self();
      char c;
      while (read(fds[0], &c, 1) < 0) {
      }
    });
    spinner = std::thread([this] {
      blockAll();
      spinnerTid = mach_thread_self();
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    while (readerTid.load() == 0 || spinnerTid.load() == 0) std::this_thread::yield();
  }
  ~UnstoppableThreads() {
    stop = true;
    EXPECT_EQ(1, write(fds[1], "x", 1));
    reader.join();
    spinner.join();
    close(fds[0]);
    close(fds[1]);
  }
  UnstoppableThreads(const UnstoppableThreads&) = delete;
  UnstoppableThreads& operator=(const UnstoppableThreads&) = delete;

  static void blockAll() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }

  int fds[2];
  // The reader's stack.
  uintptr_t low = 0, high = 0;
  std::atomic<bool> stop{false};
  std::atomic<thread_t> readerTid{0}, spinnerTid{0};
  std::thread reader, spinner;
};

}  // namespace testsupport
