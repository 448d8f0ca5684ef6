/*
 * Loads the application state saved by the previous launch and hands it to the crash-time monitor.
 * frcrashstate_initialize zeroes a state, lets frcrashstate_loadState fill its across-launch
 * fields through the JSON decoder's callbacks, then gives the state and the path to
 * frcrashstate_resetState. The callbacks write into the state passed as user data and ignore keys
 * they do not know.
 */
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppStateInit.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRFileUtilsHeap.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRLogger.h"

namespace {

// Passed to frfu_readEntireFile as the largest size it may read.
constexpr int kMaxStateFileSize = 50000;
constexpr int kStringBufferSize = 1000;

bool is(const char* name, const char* key) {
  return name != nullptr && strcmp(name, key) == 0;
}

// A damaged file must not wrap a counter round to a negative number.
int32_t clampedCount(int64_t value) {
  // For example, 3000000000 read from the file becomes 2147483647.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return (int32_t)value;
}

int onBooleanElement(const char* name, bool value, void* userData) {
  auto* state = static_cast<FRCrash_AppState*>(userData);
  if (is(name, "crashedLastLaunch")) state->crashedLastLaunch = value;
  return FRJSON_OK;
}

int onFloatingPointElement(const char* name, double value, void* userData) {
  auto* state = static_cast<FRCrash_AppState*>(userData);
  if (is(name, "activeDurationSinceLastCrash")) {
    state->activeDurationSinceLastCrash = value;
  } else if (is(name, "backgroundDurationSinceLastCrash")) {
    state->backgroundDurationSinceLastCrash = value;
  }
  return FRJSON_OK;
}

int onIntegerElement(const char* name, int64_t value, void* userData) {
  auto* state = static_cast<FRCrash_AppState*>(userData);
  // Every integer also reaches onFloatingPointElement, which acts only on the two duration keys,
  // so a version or a count is stored once. Any version but 1 returns FRJSON_ERROR_INVALID_DATA,
  // which the loader logs.
  if (is(name, "version")) {
    if (value != 1) {
      FRLOG_ERROR("Expected version 1 but got %lld", (long long)value);
      return FRJSON_ERROR_INVALID_DATA;
    }
  } else if (is(name, "launchesSinceLastCrash")) {
    state->launchesSinceLastCrash = clampedCount(value);
  } else if (is(name, "sessionsSinceLastCrash")) {
    state->sessionsSinceLastCrash = clampedCount(value);
  }
  // Durations written as whole numbers are integers in the text.
  return onFloatingPointElement(name, (double)value, userData);
}

}  // namespace

extern "C" {

bool frcrashstate_loadState(FRCrash_AppState* state, const char* path) {
  // The open only tells a missing file apart from one that cannot be read, so a first launch logs
  // nothing.
  int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;  // the first launch has no file yet
  close(fd);

  char* data = nullptr;
  int length = 0;
  if (!frfu_readEntireFile(path, &data, &length, kMaxStateFileSize)) {
    FRLOG_ERROR("%s: Could not load file", path);
    return false;
  }
  FRJSONDecodeCallbacks callbacks = {};
  callbacks.onBooleanElement = onBooleanElement;
  callbacks.onFloatingPointElement = onFloatingPointElement;
  callbacks.onIntegerElement = onIntegerElement;
  char stringBuffer[kStringBufferSize];
  int errorOffset = 0;
  int result = frjson_decode(data, length, stringBuffer, sizeof(stringBuffer), &callbacks, state,
                             &errorOffset);
  // Freed before the result is checked, so both outcomes release the buffer.
  free(data);
  if (result != FRJSON_OK) {
    FRLOG_ERROR("%s, offset %d: %s", path, errorOffset, frjson_stringForError(result));
    return false;
  }
  return true;
}

void frcrashstate_initialize(const char* stateFilePath) {
  FRCrash_AppState state;
  memset(&state, 0, sizeof(state));
  // The result is ignored: on failure the state keeps zeroes and anything decoded before the
  // error, and the path is still kept for later saves.
  frcrashstate_loadState(&state, stateFilePath);
  frcrashstate_resetState(stateFilePath, &state);
}

}  // extern "C"
