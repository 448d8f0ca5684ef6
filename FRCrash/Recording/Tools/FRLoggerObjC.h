// The crash library's logger, object forms: formats may hold "%@" (see
// platform/foundation/Format.h), and the level can be read from text and from the environment.
// These allocate: ordinary code only, never a crashed process. The crash-time forms
// (FRLOG_ERROR, ...) are in FRLogger.h, which this header includes.
#pragma once

#include <string>

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "platform/foundation/Format.h"

// The level a text names: "none", "error", "warn" (or "warning"), "info" in any letter case, or
// the digits 0 to 3. False, with *level untouched, for anything else.
bool frlog_logLevelFromText(const char* text, int* level);
// The level FRCRASH_LOG_LEVEL names, read once per process; -1 when it is unset or names no
// level (then a warning says so, once).
int frlog_environmentLogLevel(void);
// Sets the level FRCRASH_LOG_LEVEL names, when it names one. The facade calls it when it is made,
// the crash core at install.
void frlog_applyEnvironmentLogLevel(void);

void frlog_logObjCText(const char* level, const char* file, int line, const char* function,
                       const std::string* message);
void frlog_logObjCBasicText(const std::string* message);

template <typename... Args>
void frlog_logObjC(const char* level, const char* file, int line, const char* function,
                   const char* fmt, const Args&... args) {
  if (!frlog_isLevelEnabled(level)) return;
  if (fmt == nullptr) {
    frlog_logObjCText(level, file, line, function, nullptr);
    return;
  }
  std::string message = fnd::format(fmt, args...);
  frlog_logObjCText(level, file, line, function, &message);
}

template <typename... Args>
void frlog_logObjCBasic(const char* fmt, const Args&... args) {
  if (!frlog_isLevelEnabled("ERROR")) return;
  if (fmt == nullptr) {
    frlog_logObjCBasicText(nullptr);
    return;
  }
  std::string message = fnd::format(fmt, args...);
  frlog_logObjCBasicText(&message);
}

#define FRLOGOBJ_ERROR(...) frlog_logObjC("ERROR", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define FRLOGOBJ_WARN(...) frlog_logObjC("WARN ", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define FRLOGOBJ_INFO(...) frlog_logObjC("INFO ", __FILE__, __LINE__, __func__, __VA_ARGS__)
