// The yardstick for the report benchmark: the same program shape as report_crash_helper's
// "bench<N>" (N idle threads, the main thread faults three calls deep), with backward-cpp's signal
// handler installed instead of ours. It prints the crashed thread's trace (names and source lines
// through libdw) to stderr and dies of the signal. Before faulting it prints "faultNs=" (the
// monotonic clock), so that the benchmark can time the fault to the death of the process.
//
//   backward_crash_helper <threads>
#define BACKWARD_HAS_DW 1
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <backward.hpp>
#include <cstdio>
#include <cstdlib>

namespace {

void* park(void*) {
  for (;;) pause();
  return nullptr;
}

}  // namespace

extern "C" __attribute__((noinline)) void backward_crash_three(void) {
  *(volatile int*)nullptr = 42;
}
extern "C" __attribute__((noinline)) void backward_crash_two(void) {
  backward_crash_three();
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void backward_crash_one(void) {
  backward_crash_two();
  __asm__ volatile("");
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < threads; i++) {
    pthread_t thread;
    pthread_create(&thread, nullptr, park, nullptr);
  }
  backward::SignalHandling handling;
  usleep(50000);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("faultNs=%lld\n", (long long)ts.tv_sec * 1000000000 + ts.tv_nsec);
  fflush(stdout);
  backward_crash_one();
  return 3;
}
