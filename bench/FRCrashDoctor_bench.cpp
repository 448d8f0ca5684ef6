// The crash doctor's cost per report read back, on the largest report the writer makes: 100
// threads of 150 frames, the crashed one last, its in-app frame the deepest one, and a
// notable-address entry per register (so every rule walks as far as it can). Set against what
// the facade already spends decoding the same report.
//
//   ninja -C build FRCrashDoctor_bench && build/bench/FRCrashDoctor_bench
#include <benchmark/benchmark.h>

#include <string>

#include "FRCrash/Recording/FRCrashDoctor.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

using fnd::Value;

namespace {

Value frame(const char* object, const std::string& symbol, int64_t address) {
  return Value::dictionary({{"object_name", Value(object)},
                            {"object_addr", Value(address & ~0xfffLL)},
                            {"symbol_name", Value(symbol)},
                            {"symbol_addr", Value(address - 16)},
                            {"instruction_addr", Value(address)}});
}

Value bigReport() {
  Value threads = Value::array();
  for (int t = 0; t < 100; t++) {
    bool crashed = t == 99;
    Value contents = Value::array();
    for (int f = 0; f < 150; f++) {
      contents.append(crashed && f == 149
                          ? frame("app", "app_entry", 0x555555550000 + f)
                          : frame("libc.so.6", "frame_" + std::to_string(f), 0x7f0000000000 + f));
    }
    Value basic = Value::dictionary();
    Value notable = Value::dictionary();
    for (const char* reg : {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8", "r9",
                            "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"}) {
      basic.set(reg, Value(0x7f0000001000LL));
      notable.set(reg, Value::dictionary({{"address", Value(0x7f0000001000LL)},
                                          {"type", Value("string")},
                                          {"value", Value("some text in memory")}}));
    }
    Value thread = Value::dictionary(
        {{"backtrace", Value::dictionary({{"contents", contents}, {"skipped", Value(0)}})},
         {"registers", Value::dictionary({{"basic", basic}})},
         {"index", Value(t)},
         {"crashed", Value(crashed)}});
    if (crashed) {
      thread.set("stack", Value::dictionary({{"overflow", Value(false)}}));
      thread.set("notable_addresses", notable);
    }
    threads.append(thread);
  }
  Value error = Value::dictionary(
      {{"mach", Value::dictionary({{"exception_name", Value("EXC_BAD_ACCESS")}})},
       {"signal", Value::dictionary({{"name", Value("SIGSEGV")}, {"code", Value(1)}})},
       {"address", Value(16)},
       {"type", Value("mach")}});
  return Value::dictionary(
      {{"report", Value::dictionary({{"process_name", Value("app")}})},
       {"system", Value::dictionary({{"cpu_arch", Value("x86_64")}})},
       {"crash", Value::dictionary({{"error", error}, {"threads", threads}})}});
}

void BM_DiagnoseLargestReport(benchmark::State& state) {
  Value report = bigReport();
  auto doctor = FRCrashDoctor::doctor();
  for (auto _ : state) benchmark::DoNotOptimize(doctor->diagnoseCrash(report));
}
BENCHMARK(BM_DiagnoseLargestReport)->Unit(benchmark::kMicrosecond);

// The yardstick: decoding the same report from its JSON, which every read-back does first.
void BM_DecodeLargestReport(benchmark::State& state) {
  Value json = FRJSONCodec::encode(bigReport(), FRJSONEncodeOptionNone);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FRJSONCodec::decode(json, FRJSONDecodeOptionNone));
  }
  state.counters["json_bytes"] = double(json.bytes().size());
}
BENCHMARK(BM_DecodeLargestReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
