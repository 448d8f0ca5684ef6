// The logger's level by name, and from the environment. Ordinary code (getenv, one-time set-up);
// the level itself lives in the crash-time logger (FRLogger.cpp).
#include <stdlib.h>
#include <strings.h>

#include <mutex>

#include "FRCrash/Recording/Tools/FRLoggerObjC.h"

// Matches case-insensitively against names and digits, so "WARNING", "warn" and "2" all give
// FRLogLevelWarn; null or unmatched text returns false and leaves *level as it was.
bool frlog_logLevelFromText(const char* text, int* level) {
  if (text == nullptr || level == nullptr) return false;
  static const struct {
    const char* name;
    int level;
  } kNames[] = {
      {"none", FRLogLevelNone},    {"error", FRLogLevelError}, {"warn", FRLogLevelWarn},
      {"warning", FRLogLevelWarn}, {"info", FRLogLevelInfo},   {"0", FRLogLevelNone},
      {"1", FRLogLevelError},      {"2", FRLogLevelWarn},      {"3", FRLogLevelInfo},
  };
  for (const auto& entry : kNames) {
    if (strcasecmp(text, entry.name) == 0) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

// The environment is read only on the first call; -1 means the variable is unset or names no
// level, and every later call returns the same value.
int frlog_environmentLogLevel(void) {
  static std::once_flag once;
  static int level = -1;
  std::call_once(once, [] {
    const char* text = getenv("FRCRASH_LOG_LEVEL");
    if (text == nullptr) return;
    if (!frlog_logLevelFromText(text, &level)) {
      level = -1;
      FRLOG_WARN("FRCRASH_LOG_LEVEL=%s names no log level (none, error, warn, info): ignored",
                 text);
    }
  });
  return level;
}

void frlog_applyEnvironmentLogLevel(void) {
  int level = frlog_environmentLogLevel();
  // A negative result leaves the current level alone; otherwise the environment's level replaces
  // it.
  if (level >= 0) frlog_setLogLevel(level);
}
