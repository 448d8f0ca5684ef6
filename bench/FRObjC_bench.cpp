// Describing one address the way a crash report does: its object type, its class name, its class
// family and, for a string, its characters. Every read is a safe copy (one system call), so the
// figure is mostly their count; the single safe copy is measured beside it as the unit. The same
// again with the mapping snapshot held, as a crash report holds it: reads inside anonymous
// mappings are then plain copies.
//
//   ninja -C build FRObjC_bench && build/bench/FRObjC_bench --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>

#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRObjC.h"
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
#include "tests/FRCrash/Recording/Tools/ObjRTFixture.h"

namespace {

void describe(benchmark::State& state, const void* object) {
  char buffer[200];
  for (auto _ : state) {
    FRObjCType type = frobjc_objectType(object);
    const char* name = frobjc_objectClassName(object);
    FRObjCClassType kind = frobjc_objectClassType(object);
    int length = 0;
    if (kind == FRObjCClassTypeString) length = frobjc_copyStringContents(object, buffer, 200);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(length);
  }
}

void BM_DescribeStringObject(benchmark::State& state) {
  describe(state, objrt_fixture::stringInline("/home/user/Movies/holiday.mkv"));
}
BENCHMARK(BM_DescribeStringObject);

void BM_DescribeUTF16StringObject(benchmark::State& state) {
  describe(state, objrt_fixture::stringUTF16(u"/home/user/Filme/Urlaub \u00e4\u00f6\u00fc.mkv"));
}
BENCHMARK(BM_DescribeUTF16StringObject);

void BM_DescribeTaggedString(benchmark::State& state) {
  describe(state, objrt_fixture::taggedString("abc"));
}
BENCHMARK(BM_DescribeTaggedString);

void BM_ObjectTypeOnly(benchmark::State& state) {
  const void* object = objrt_fixture::stringInline("/home/user/Movies/holiday.mkv");
  for (auto _ : state) benchmark::DoNotOptimize(frobjc_objectType(object));
}
BENCHMARK(BM_ObjectTypeOnly);

void BM_OneSafeCopy(benchmark::State& state) {
  const void* object = objrt_fixture::stringInline("x");
  uintptr_t word;
  for (auto _ : state) benchmark::DoNotOptimize(frmem_copySafely(object, &word, sizeof(word)));
}
BENCHMARK(BM_OneSafeCopy);

// The snapshot a report takes once the other threads are stopped (here they run on, which the
// benchmark allows itself: nothing unmaps the fixture's objects).
struct SnapshotHeld {
  SnapshotHeld() { frunwind_snapshotMappings(); }
  ~SnapshotHeld() { frunwind_releaseMappings(); }
};

void BM_DescribeStringObject_SnapshotHeld(benchmark::State& state) {
  SnapshotHeld held;
  describe(state, objrt_fixture::stringInline("/home/user/Movies/holiday.mkv"));
}
BENCHMARK(BM_DescribeStringObject_SnapshotHeld);

void BM_DescribeUTF16StringObject_SnapshotHeld(benchmark::State& state) {
  SnapshotHeld held;
  describe(state, objrt_fixture::stringUTF16(u"/home/user/Filme/Urlaub \u00e4\u00f6\u00fc.mkv"));
}
BENCHMARK(BM_DescribeUTF16StringObject_SnapshotHeld);

void BM_OneSafeCopy_SnapshotHeld(benchmark::State& state) {
  SnapshotHeld held;
  const void* object = objrt_fixture::stringInline("x");
  uintptr_t word;
  for (auto _ : state) benchmark::DoNotOptimize(frmem_copySafely(object, &word, sizeof(word)));
}
BENCHMARK(BM_OneSafeCopy_SnapshotHeld);

}  // namespace

BENCHMARK_MAIN();
