// Cost per frame of walking one deep stack (200 frames of the program's own recursion) from a
// machine context: by the call frame information, by the frame-pointer chain alone, and by
// libunwind's unw_step from the same registers; and by the call frame information from only the
// stack pointer and instruction address, as for a thread that blocks every signal, whose first
// caller a stack scan finds. "per_frame" is the time of one walk divided by its frame count.
#define UNW_LOCAL_ONLY
#include <benchmark/benchmark.h>
#include <libunwind.h>
#include <ucontext.h>

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "platform/mach/Mach.h"

namespace {

constexpr int kDepth = 200;

FRMachineContext contextFromUcontext(const ucontext_t& uc) {
  FRMachineContext context = {};
  mach_state_from_ucontext(&uc, &context.machineContext.__ss, nullptr, nullptr);
  return context;
}

enum Walker { kCallFrameInformation, kFramePointers, kLibunwind, kPartialRegisters };

void perFrame(benchmark::State& state, int frames) {
  state.counters["frames"] = frames;
  state.counters["per_frame"] = benchmark::Counter(
      frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

__attribute__((noinline)) void walkAtTheBottom(benchmark::State& state, Walker walker) {
  ucontext_t uc;
  getcontext(&uc);
  FRMachineContext context = contextFromUcontext(uc);
  if (walker == kPartialRegisters) context.partialRegisters = true;
  int frames = 0;
  if (walker == kLibunwind) {
    for (auto _ : state) {
      unw_cursor_t cursor;
      unw_init_local(&cursor, &uc);
      frames = 1;
      while (unw_step(&cursor) > 0) frames++;
      benchmark::DoNotOptimize(frames);
    }
  } else {
    for (auto _ : state) {
      FRStackCursor cursor;
      if (walker == kFramePointers) {
        frsc_initWithMachineContextFramePointers(&cursor, 1000, &context);
      } else {
        frsc_initWithMachineContext(&cursor, 1000, &context);
      }
      frames = 0;
      while (cursor.advanceCursor(&cursor)) frames++;
      benchmark::DoNotOptimize(frames);
    }
  }
  perFrame(state, frames);
}

__attribute__((noinline)) void recurse(benchmark::State& state, Walker walker, int depth) {
  if (depth == 0) {
    walkAtTheBottom(state, walker);
  } else {
    recurse(state, walker, depth - 1);
  }
  __asm__ volatile("");
}

void BM_CallFrameInformationWalk(benchmark::State& state) {
  recurse(state, kCallFrameInformation, kDepth);
}
void BM_FramePointerWalk(benchmark::State& state) {
  recurse(state, kFramePointers, kDepth);
}
void BM_LibunwindStep(benchmark::State& state) {
  recurse(state, kLibunwind, kDepth);
}
void BM_StackPointerAndInstructionOnlyWalk(benchmark::State& state) {
  recurse(state, kPartialRegisters, kDepth);
}

}  // namespace

BENCHMARK(BM_CallFrameInformationWalk);
BENCHMARK(BM_FramePointerWalk);
BENCHMARK(BM_LibunwindStep);
BENCHMARK(BM_StackPointerAndInstructionOnlyWalk);
BENCHMARK_MAIN();
