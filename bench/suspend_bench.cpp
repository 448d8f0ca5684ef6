// Cost of stopping and restarting the rest of the process, as a crash handler does: 50 threads
// (busy or blocked) suspended and resumed one by one, and the whole environment at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "platform/mach/Mach.h"

namespace {

struct Threads {
  Threads(int n, bool busy) {
    for (int i = 0; i < n; i++) {
      threads.emplace_back([this, busy] {
        tids.push_back(mach_thread_self());
        started++;
        while (!stop.load()) {
          if (!busy) usleep(1000);
        }
      });
      while (started.load() <= i) std::this_thread::yield();
    }
  }
  ~Threads() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<thread_t> tids;
  std::vector<std::thread> threads;
};

void BM_SuspendResume50(benchmark::State& state) {
  Threads threads(50, state.range(0) != 0);
  std::vector<char> stopped(threads.tids.size());
  int64_t timedOut = 0;
  for (auto _ : state) {
    // A thread that does not answer in time is left running (and counted), as in a crash.
    for (size_t i = 0; i < threads.tids.size(); i++) {
      stopped[i] = thread_suspend(threads.tids[i]) == KERN_SUCCESS;
      timedOut += !stopped[i];
    }
    for (size_t i = 0; i < threads.tids.size(); i++) {
      if (stopped[i]) thread_resume(threads.tids[i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
  state.counters["not_stopped"] = double(timedOut);
}
BENCHMARK(BM_SuspendResume50)->Arg(0)->Arg(1)->ArgNames({"busy"})->Unit(benchmark::kMicrosecond);

void BM_SuspendResumeEnvironment50(benchmark::State& state) {
  Threads threads(50, false);
  for (auto _ : state) {
    frmc_suspendEnvironment();
    frmc_resumeEnvironment();
  }
}
BENCHMARK(BM_SuspendResumeEnvironment50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
