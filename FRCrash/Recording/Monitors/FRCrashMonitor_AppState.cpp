// Crash-time code: see FRCrashMonitor_AppState.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

constexpr int kPathBufferSize = 500;
constexpr int kFormatVersion = 1;

char g_stateFilePath[kPathBufferSize];
FRCrash_AppState g_state;
volatile bool g_isEnabled = false;

// Seconds since the epoch, to the microsecond.
double currentTime() {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  return (double)now.tv_sec + (double)(now.tv_nsec / 1000) / 1000000.0;
}

// Counters stop at the top of their range instead of wrapping round to negative numbers.
void increment(int32_t* counter) {
  if (*counter < INT32_MAX) (*counter)++;
}

double timeSinceTransition() {
  return currentTime() - g_state.appStateTransitionTime;
}

int addJSONToFD(const char* data, int length, void* userData) {
  int fd = *static_cast<int*>(userData);
  return frfu_writeBytesToFD(fd, data, length) ? FRJSON_OK : FRJSON_ERROR_CANNOT_ADD_DATA;
}

// Without a state file (never initialised, or its path was refused) there is nowhere to save.
bool save() {
  return g_stateFilePath[0] != '\0' && frcrashstate_saveState(&g_state, g_stateFilePath);
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled) return;
  g_isEnabled = isEnabled;
  if (!isEnabled) return;

  // Enabling starts the launch, which counts as the first move to the foreground.
  g_state.sessionsSinceLaunch = 1;
  g_state.activeDurationSinceLaunch = 0;
  g_state.backgroundDurationSinceLaunch = 0;
  if (g_state.crashedLastLaunch) {
    g_state.activeDurationSinceLastCrash = 0;
    g_state.backgroundDurationSinceLastCrash = 0;
    g_state.launchesSinceLastCrash = 0;
    g_state.sessionsSinceLastCrash = 0;
  }
  g_state.crashedThisLaunch = false;
  increment(&g_state.launchesSinceLastCrash);
  increment(&g_state.sessionsSinceLastCrash);
  g_state.applicationIsInForeground = true;
  save();
}

bool isEnabled() {
  return g_isEnabled;
}

void addContextualInfoToEvent(FRCrash_MonitorContext* eventContext) {
  if (!g_isEnabled) return;
  auto& s = eventContext->AppState;
  s.activeDurationSinceLastCrash = g_state.activeDurationSinceLastCrash;
  s.backgroundDurationSinceLastCrash = g_state.backgroundDurationSinceLastCrash;
  s.launchesSinceLastCrash = g_state.launchesSinceLastCrash;
  s.sessionsSinceLastCrash = g_state.sessionsSinceLastCrash;
  s.activeDurationSinceLaunch = g_state.activeDurationSinceLaunch;
  s.backgroundDurationSinceLaunch = g_state.backgroundDurationSinceLaunch;
  s.sessionsSinceLaunch = g_state.sessionsSinceLaunch;
  s.crashedLastLaunch = g_state.crashedLastLaunch;
  s.crashedThisLaunch = g_state.crashedThisLaunch;
  s.appStateTransitionTime = g_state.appStateTransitionTime;
  s.applicationIsActive = g_state.applicationIsActive;
  s.applicationIsInForeground = g_state.applicationIsInForeground;
}

FRCrashMonitorAPI g_api = {setEnabled, isEnabled, addContextualInfoToEvent};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_appstate_getAPI(void) {
  return &g_api;
}

void frcrashstate_resetState(const char* stateFilePath, const FRCrash_AppState* state) {
  size_t length = stateFilePath != nullptr ? strlen(stateFilePath) : 0;
  if (length >= sizeof(g_stateFilePath)) {
    // A shortened path would name some other file; saving into it could destroy that file.
    FRLOG_ERROR("State file path is too long (%d bytes): %s", (int)length, stateFilePath);
    length = 0;
  }
  memcpy(g_stateFilePath, stateFilePath != nullptr ? stateFilePath : "", length);
  g_stateFilePath[length] = '\0';
  g_state = *state;
}

const FRCrash_AppState* frcrashstate_currentState(void) {
  return &g_state;
}

bool frcrashstate_saveState(const FRCrash_AppState* state, const char* path) {
  int fd = path != nullptr && path[0] != '\0'
               ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
               : (errno = ENOENT, -1);
  if (fd < 0) {
    FRLOG_ERROR("Could not open file %s for writing: %s", path != nullptr ? path : "(null)",
                frfmt_errorText(errno));
    return false;
  }

  FRJSONEncodeContext context;
  int result = frjson_beginEncode(&context, true, addJSONToFD, &fd);
  if (result == FRJSON_OK) result = frjson_beginObject(&context, nullptr);
  if (result == FRJSON_OK) result = frjson_addIntegerElement(&context, "version", kFormatVersion);
  // This launch's crash flag is what the next launch reads as its last launch's.
  if (result == FRJSON_OK) {
    result = frjson_addBooleanElement(&context, "crashedLastLaunch", state->crashedThisLaunch);
  }
  if (result == FRJSON_OK) {
    result = frjson_addFloatingPointElement(&context, "activeDurationSinceLastCrash",
                                            state->activeDurationSinceLastCrash);
  }
  if (result == FRJSON_OK) {
    result = frjson_addFloatingPointElement(&context, "backgroundDurationSinceLastCrash",
                                            state->backgroundDurationSinceLastCrash);
  }
  if (result == FRJSON_OK) {
    result =
        frjson_addIntegerElement(&context, "launchesSinceLastCrash", state->launchesSinceLastCrash);
  }
  if (result == FRJSON_OK) {
    result =
        frjson_addIntegerElement(&context, "sessionsSinceLastCrash", state->sessionsSinceLastCrash);
  }
  if (result == FRJSON_OK) result = frjson_endEncode(&context);
  close(fd);
  if (result != FRJSON_OK) {
    FRLOG_ERROR("%s: %s", path, frjson_stringForError(result));
    return false;
  }
  return true;
}

void frcrashstate_notifyAppActive(bool isActive) {
  if (!g_isEnabled) return;
  g_state.applicationIsActive = isActive;
  if (isActive) {
    g_state.appStateTransitionTime = currentTime();
  } else {
    double duration = timeSinceTransition();
    g_state.activeDurationSinceLaunch += duration;
    g_state.activeDurationSinceLastCrash += duration;
  }
}

void frcrashstate_notifyAppInForeground(bool isInForeground) {
  if (!g_isEnabled) return;
  g_state.applicationIsInForeground = isInForeground;
  if (isInForeground) {
    double duration = timeSinceTransition();
    g_state.backgroundDurationSinceLaunch += duration;
    g_state.backgroundDurationSinceLastCrash += duration;
    increment(&g_state.sessionsSinceLastCrash);
    increment(&g_state.sessionsSinceLaunch);
  } else {
    g_state.appStateTransitionTime = currentTime();
    save();
  }
}

void frcrashstate_notifyAppTerminate(void) {
  if (!g_isEnabled) return;
  g_state.backgroundDurationSinceLastCrash += timeSinceTransition();
  save();
}

void frcrashstate_notifyAppCrash(void) {
  if (!g_isEnabled) return;
  if (g_state.applicationIsActive) {
    double duration = timeSinceTransition();
    g_state.activeDurationSinceLaunch += duration;
    g_state.activeDurationSinceLastCrash += duration;
  } else if (!g_state.applicationIsInForeground) {
    double duration = timeSinceTransition();
    g_state.backgroundDurationSinceLaunch += duration;
    g_state.backgroundDurationSinceLastCrash += duration;
  }
  g_state.crashedThisLaunch = true;
  save();
}

}  // extern "C"
