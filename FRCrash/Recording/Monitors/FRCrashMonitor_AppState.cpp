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
bool g_isEnabled = false;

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

// The encoded state collects here before it is written with one call. The whole text is well
// under 300 bytes.
struct StateText {
  char bytes[1024];
  int length;
};

int addJSONToBuffer(const char* data, int length, void* userData) {
  auto* text = static_cast<StateText*>(userData);
  if (length < 0 || length > (int)sizeof(text->bytes) - text->length) {
    return FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  memcpy(text->bytes + text->length, data, (size_t)length);
  text->length += length;
  return FRJSON_OK;
}

// Without a state file (never initialised, or its path was refused) there is nowhere to save.
bool save() {
  return g_stateFilePath[0] != '\0' && frcrashstate_saveState(&g_state, g_stateFilePath);
}

void setEnabled(bool isEnabled) {
  if (isEnabled == __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  __atomic_store_n(&g_isEnabled, isEnabled, __ATOMIC_RELEASE);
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
  // Durations are measured from the last transition; the launch is the first.
  g_state.appStateTransitionTime = currentTime();
  save();
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

void addContextualInfoToEvent(FRCrash_MonitorContext* eventContext) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  eventContext->AppState = g_state;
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
  // Rewritten in place and then cut to length, rather than truncated first: on ext4 a file
  // truncated to nothing and written again is flushed to the disk when it is closed, which costs
  // milliseconds inside a crash. A process killed between the two steps leaves the new text
  // followed by old bytes, which the decoder never reads past.
  int fd = path != nullptr && path[0] != '\0' ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                                              : (errno = ENOENT, -1);
  if (fd < 0) {
    FRLOG_ERROR("Could not open file %s for writing: %s", path != nullptr ? path : "(null)",
                frfmt_errorText(errno));
    return false;
  }

  StateText text;
  text.length = 0;
  FRJSONEncodeContext context;
  int result = frjson_beginEncode(&context, true, addJSONToBuffer, &text);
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
  if (result == FRJSON_OK && (!frfu_writeBytesToFD(fd, text.bytes, text.length) ||
                              ftruncate(fd, (off_t)text.length) != 0)) {
    result = FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  close(fd);
  if (result != FRJSON_OK) {
    FRLOG_ERROR("%s: %s", path, frjson_stringForError(result));
    return false;
  }
  return true;
}

// A transition counts time only when the application was in the state it leaves: one whose pair
// never came (resigning active without having become active, say) has nothing to add.
void frcrashstate_notifyAppActive(bool isActive) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  bool wasActive = g_state.applicationIsActive;
  g_state.applicationIsActive = isActive;
  if (isActive) {
    g_state.appStateTransitionTime = currentTime();
  } else if (wasActive) {
    double duration = timeSinceTransition();
    g_state.activeDurationSinceLaunch += duration;
    g_state.activeDurationSinceLastCrash += duration;
  }
}

void frcrashstate_notifyAppInForeground(bool isInForeground) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  bool wasInForeground = g_state.applicationIsInForeground;
  g_state.applicationIsInForeground = isInForeground;
  if (isInForeground) {
    if (!wasInForeground) {
      double duration = timeSinceTransition();
      g_state.backgroundDurationSinceLaunch += duration;
      g_state.backgroundDurationSinceLastCrash += duration;
    }
    increment(&g_state.sessionsSinceLastCrash);
    increment(&g_state.sessionsSinceLaunch);
  } else {
    g_state.appStateTransitionTime = currentTime();
    save();
  }
}

void frcrashstate_notifyAppTerminate(void) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
  if (!g_state.applicationIsInForeground) {
    g_state.backgroundDurationSinceLastCrash += timeSinceTransition();
  }
  save();
}

void frcrashstate_notifyAppCrash(void) {
  if (!__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) return;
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
