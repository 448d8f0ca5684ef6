// Crash-time code: async-signal-safe, no allocation, no locks.
// The crash library's logger: one line per message, "LEVEL: file (line): function: message", to
// standard output and, once directed there, to the console-log file.
//
// A run-time level decides which lines are written at all (to both places): a program that wants
// a quiet terminal sets it with frlog_setLogLevel (or FRCrash::setLogLevel), a user with the
// environment variable FRCRASH_LOG_LEVEL ("none", "error", "warn" or "info"), which the facade
// reads when it is made and which wins over the program's choice. The level is one atomic int,
// read at each line, so the crash handler obeys it too.
//
// frlog_logC / frlog_logCBasic may run in a crashed process: they format into 1024-byte stack
// buffers and write with write(2). The object forms, which understand "%@" and allocate, are
// declared apart in FRLoggerObjC.h, for ordinary code only.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "FRCrash/Recording/Tools/FRLogLevel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lines less severe than the level (FRLogLevel.h) are dropped; unprefixed lines (frlog_logCBasic)
// count as errors. Values out of range are brought into it. May be called at any time, from any
// thread.
void frlog_setLogLevel(int level);
int frlog_logLevel(void);
// Whether a line with this label ("ERROR", "WARN ", "INFO ") is written at the current level.
bool frlog_isLevelEnabled(const char* level);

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
#include <stddef.h>

// Writes text as it stands to the log file (when one is set) and to standard output; the object
// forms (FRLoggerObjC.h) hand their finished lines to it.
void frlog_writeRaw(const char* text, size_t length);
#endif
