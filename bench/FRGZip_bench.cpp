// gzip compression and decompression of report-like JSON (what the Vigil request bodies carry).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "FRCrash/Reporting/FRGZip.h"

namespace {

fnd::Bytes reportLikeJSON(size_t size) {
  // A fixed seed, so every run and both benchmarks work on the same text.
  std::mt19937 rng(3);
  std::string s = "{\"threads\":[";
  while (s.size() < size) {
    s += "{\"instruction_addr\":\"0x" + std::to_string(rng()) + "\",\"symbol_name\":\"frame" +
         std::to_string(rng() % 200) + "\"},";
  }
  // Cut to exactly size bytes, usually in the middle of an object; the compressor is indifferent
  // to the unclosed text.
  s.resize(size);
  return fnd::Bytes(s.begin(), s.end());
}

void BM_Gzip(benchmark::State& state) {
  fnd::Bytes input = reportLikeJSON(static_cast<size_t>(state.range(0)));
  size_t out = 0;
  // out keeps the last compressed size for the ratio below.
  for (auto _ : state) out = gzippedWithCompressionLevel(input, -1, nullptr)->size();
  state.SetBytesProcessed(state.iterations() * input.size());
  // Input size over output size: 16384 bytes compressed to 4096 would show 4.
  state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(out);
}
BENCHMARK(BM_Gzip)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_Gunzip(benchmark::State& state) {
  fnd::Bytes input = reportLikeJSON(static_cast<size_t>(state.range(0)));
  // Compressed once before timing, so the loop measures decompression only, while throughput
  // counts uncompressed bytes.
  fnd::Bytes zipped = *gzippedWithCompressionLevel(input, -1, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(gunzippedWithError(zipped, nullptr)->size());
  state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_Gunzip)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
