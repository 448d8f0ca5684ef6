// Crash-time code: async-signal-safe, no allocation, no locks.
// The crash library's logger: one line per message, "LEVEL: file (line): function: message", to
// standard output and, once directed there, to the console-log file.
//
// frlog_logC / frlog_logCBasic may run in a crashed process: they format into 1024-byte stack
// buffers and write with write(2). The object forms (frlog_logObjC, frlog_logObjCBasic) understand
// "%@" and allocate, so they are for ordinary code only.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool frlog_setLogFilename(const char* path, bool overwrite);
bool frlog_clearLogFile(void);

void frlog_logC(const char* level, const char* file, int line, const char* function,
                const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void frlog_logCBasic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#define FRLOG_ERROR(...) frlog_logC("ERROR", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define FRLOG_WARN(...) frlog_logC("WARN ", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define FRLOG_INFO(...) frlog_logC("INFO ", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define FRLOG_BASIC(...) frlog_logCBasic(__VA_ARGS__)

#ifdef __cplusplus
// The object forms: formats may hold "%@" (see platform/foundation/Format.h). Not for crash time.
#include "platform/foundation/Format.h"

void frlog_logObjCText(const char* level, const char* file, int line, const char* function,
                       const std::string* message);
void frlog_logObjCBasicText(const std::string* message);
// Writes text as it stands to the log file (when one is set) and to standard output; the object
// forms hand their finished lines to it.
void frlog_writeRaw(const char* text, size_t length);

template <typename... Args>
void frlog_logObjC(const char* level, const char* file, int line, const char* function,
                   const char* fmt, const Args&... args) {
  if (fmt == nullptr) {
    frlog_logObjCText(level, file, line, function, nullptr);
    return;
  }
  std::string message = fnd::format(fmt, args...);
  frlog_logObjCText(level, file, line, function, &message);
}

template <typename... Args>
void frlog_logObjCBasic(const char* fmt, const Args&... args) {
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
#endif
