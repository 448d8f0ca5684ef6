// What the C++-exception monitor's throw hook adds to a throw: a throw caught a few frames up, with
// the monitor off (the hook only forwards) and on (it also takes the throw site's trace).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_CPPException.h"

namespace {

__attribute__((noinline)) int throwAtDepth(int depth) {
  if (depth == 0) {
    throw std::runtime_error("bench");
  }
  int result = throwAtDepth(depth - 1);
  benchmark::DoNotOptimize(result);
  return result + 1;
}

void BM_ThrowAndCatch(benchmark::State& state) {
  bool monitorOn = state.range(0) != 0;
  int depth = static_cast<int>(state.range(1));
  frcm_cppexception_getAPI()->setEnabled(monitorOn);
  for (auto _ : state) {
    try {
      throwAtDepth(depth);
    } catch (const std::exception& exception) {
      benchmark::DoNotOptimize(&exception);
    }
  }
  frcm_cppexception_getAPI()->setEnabled(false);
}

BENCHMARK(BM_ThrowAndCatch)
    ->ArgNames({"monitorOn", "depth"})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Args({0, 30})
    ->Args({1, 30});

}  // namespace

BENCHMARK_MAIN();
