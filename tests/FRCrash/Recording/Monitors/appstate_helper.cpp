// One launch of a program that keeps application statistics: it loads the state from the
// directory named on its command line, enables the signal, system and application-state monitors,
// prints the statistics of this launch, and either ends normally or faults. Its event callback
// does what the crash facade's does first (the crash transition) and prints what the context
// carries (async-signal-safe writes only).
//
//   appstate_helper <state directory> <exit|crash>
#include <string.h>
#include <unistd.h>

#include <string>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppStateInit.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("State Helper", "com.example.StateHelper", "appstate_helper", "7", "0.7");

namespace {

void printState(const char* what, bool crashedLastLaunch, bool crashedThisLaunch,
                int launchesSinceLastCrash, int sessionsSinceLastCrash, int sessionsSinceLaunch) {
  char line[512];
  int n = frfmt_format(line, sizeof(line),
                       "%s crashedLastLaunch=%d crashedThisLaunch=%d launchesSinceLastCrash=%d "
                       "sessionsSinceLastCrash=%d sessionsSinceLaunch=%d\n",
                       what, crashedLastLaunch, crashedThisLaunch, launchesSinceLastCrash,
                       sessionsSinceLastCrash, sessionsSinceLaunch);
  write(STDOUT_FILENO, line, (size_t)n);
}

void onEvent(FRCrash_MonitorContext* context) {
  frcrashstate_notifyAppCrash();
  const auto& a = context->AppState;
  printState("event", a.crashedLastLaunch, a.crashedThisLaunch, a.launchesSinceLastCrash,
             a.sessionsSinceLastCrash, a.sessionsSinceLaunch);
  const auto& s = context->System;
  char line[1024];
  int n = frfmt_format(line, sizeof(line),
                       "system systemName=%s bundleID=%s processID=%d freeMemory=%llu "
                       "usableMemory=%llu memorySize=%llu\n",
                       s.systemName != nullptr ? s.systemName : "(null)",
                       s.bundleID != nullptr ? s.bundleID : "(null)", s.processID,
                       (unsigned long long)s.freeMemory, (unsigned long long)s.usableMemory,
                       (unsigned long long)s.memorySize);
  write(STDOUT_FILENO, line, (size_t)n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    write(STDERR_FILENO, "usage: appstate_helper <state directory> <exit|crash>\n", 54);
    return 2;
  }
  std::string statePath = std::string(argv[1]) + "/CrashState.json";
  frcrashstate_initialize(statePath.c_str());
  frcm_system_prepare();
  frcm_setEventCallback(onEvent);
  // The accessors are named so that the monitors' objects are linked in.
  if (frcm_signal_getAPI() == nullptr || frcm_system_getAPI() == nullptr ||
      frcm_appstate_getAPI() == nullptr) {
    return 3;
  }
  frcm_setActiveMonitors(FRCrashMonitorTypeSignal | FRCrashMonitorTypeSystem |
                         FRCrashMonitorTypeApplicationState);
  const FRCrash_AppState* state = frcrashstate_currentState();
  printState("launch", state->crashedLastLaunch, state->crashedThisLaunch,
             state->launchesSinceLastCrash, state->sessionsSinceLastCrash,
             state->sessionsSinceLaunch);
  if (strcmp(argv[2], "crash") == 0) {
    *(volatile int*)nullptr = 1;
  }
  return 0;
}
