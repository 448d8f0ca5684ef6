// What the zombie monitor's hook adds to one deallocation: the same deallocations with the monitor
// off, then on (the hooks cannot be taken out again, so the "off" runs come first).
//
// BM_Dealloc sends "dealloc" to objects placed in a mapping of the bench's own, whose memory the
// root's "dealloc" (below the hook, when it is on) keeps, so that only the dispatch and the hook
// are timed. Its argument is how many objects, 128 bytes apart, take turns: 1 keeps one slot of the
// table hot, 4096 walks over 4096 slots. BM_AllocRelease is a whole object's life:
// class_createInstance and the last release, which frees it.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"
#include "platform/objrt/Runtime.h"

namespace {

constexpr size_t kStride = 128;
constexpr size_t kMaxObjects = 4096;

char* g_placed = nullptr;
void (*g_rootDealloc)(id, SEL) = nullptr;

void keepPlaced(id object, SEL sel) {
  auto* p = reinterpret_cast<char*>(object);
  if (p >= g_placed && p < g_placed + kStride * kMaxObjects) return;
  g_rootDealloc(object, sel);
}

Class benchClass() {
  static Class cls = [] {
    Class c = objrt_createClass("BenchTrack", objc_getClass("NSObject"), nullptr, 0);
    g_placed = static_cast<char*>(mmap(nullptr, kStride * kMaxObjects, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (size_t i = 0; i < kMaxObjects; i++) {
      *reinterpret_cast<uintptr_t*>(g_placed + i * kStride) = reinterpret_cast<uintptr_t>(c);
    }
    // Replaced before the monitor's hook goes in, so the hook calls on to it.
    g_rootDealloc = reinterpret_cast<void (*)(id, SEL)>(method_setImplementation(
        class_getInstanceMethod(objc_getClass("NSObject"), sel_registerName("dealloc")),
        reinterpret_cast<IMP>(&keepPlaced)));
    return c;
  }();
  return cls;
}

void zombies(benchmark::State& state, bool on) {
  benchClass();
  if (on) frcm_setActiveMonitors(FRCrashMonitorTypeZombie);
  if (bool(frcm_getActiveMonitors() & FRCrashMonitorTypeZombie) != on) {
    state.SkipWithError("the monitor is not in the state the benchmark needs");
  }
}

void deallocs(benchmark::State& state, bool on) {
  zombies(state, on);
  SEL dealloc = sel_registerName("dealloc");
  auto count = size_t(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    objrt_msgSend(reinterpret_cast<id>(g_placed + i * kStride), dealloc);
    i = i + 1 == count ? 0 : i + 1;
  }
}

void allocReleases(benchmark::State& state, bool on) {
  zombies(state, on);
  Class cls = benchClass();
  for (auto _ : state) objrt_release(class_createInstance(cls, 0));
}

void BM_Dealloc_MonitorOff(benchmark::State& state) {
  deallocs(state, false);
}
void BM_AllocRelease_MonitorOff(benchmark::State& state) {
  allocReleases(state, false);
}
void BM_Dealloc_MonitorOn(benchmark::State& state) {
  deallocs(state, true);
}
void BM_AllocRelease_MonitorOn(benchmark::State& state) {
  allocReleases(state, true);
}
// Registered in this order: every "off" run before the first "on".
BENCHMARK(BM_Dealloc_MonitorOff)->Arg(1)->Arg(kMaxObjects);
BENCHMARK(BM_AllocRelease_MonitorOff);
BENCHMARK(BM_Dealloc_MonitorOn)->Arg(1)->Arg(kMaxObjects);
BENCHMARK(BM_AllocRelease_MonitorOn);

}  // namespace

BENCHMARK_MAIN();
