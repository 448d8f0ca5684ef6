// What the system and application-state monitors add to the handling of one crash: the copy of
// the system record with its two memory measurements, the copy of the application state, and
// the crash transition with its save to the state file. Gathering the system record at enabling
// is measured for scale.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppStateInit.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.h"

namespace {

void BM_SystemContextualInfo(benchmark::State& state) {
  frcm_system_prepare();
  frcm_system_getAPI()->setEnabled(true);
  FRCrash_MonitorContext context = {};
  for (auto _ : state) {
    frcm_system_getAPI()->addContextualInfoToEvent(&context);
    benchmark::DoNotOptimize(context.System.usableMemory);
  }
}
BENCHMARK(BM_SystemContextualInfo);

void BM_AppStateContextualInfoAndCrashSave(benchmark::State& state) {
  char dir[] = "/tmp/frmonitors-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::string path = std::string(dir) + "/CrashState.json";
  frcrashstate_initialize(path.c_str());
  frcm_appstate_getAPI()->setEnabled(true);
  FRCrash_MonitorContext context = {};
  for (auto _ : state) {
    frcm_appstate_getAPI()->addContextualInfoToEvent(&context);
    frcrashstate_notifyAppCrash();
  }
  frcm_appstate_getAPI()->setEnabled(false);
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_AppStateContextualInfoAndCrashSave);

}  // namespace

BENCHMARK_MAIN();
