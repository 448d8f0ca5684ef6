// The crash-safe logger. Everything here may run in a crashed process: stack buffers of 1024
// bytes, the signal-safe formatter and write(2); no allocation and no locks.
#include "FRCrash/Recording/Tools/FRLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

constexpr int kLogBufferSize = 1024;

// Process-wide logger state. Plain values: the file is chosen during set-up, never while a crash
// is being handled, so no lock guards them.
int g_fd = -1;
int g_lastOpenedFD = -1;
char g_logFilename[kLogBufferSize];
// A plain lock-free atomic: read by every line, the crash handler's included.
int g_level = FRLogLevelInfo;
static_assert(__atomic_always_lock_free(sizeof(int), 0), "the crash handler reads the level");

int levelOfLabel(const char* label) {
  if (label == nullptr) return FRLogLevelInfo;
  switch (label[0]) {
    case 'E':
      return FRLogLevelError;
    case 'W':
      return FRLogLevelWarn;
    default:
      return FRLogLevelInfo;
  }
}

void writeToLog(const char* text, size_t length) {
  if (g_fd >= 0) {
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(g_fd, text + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ssize_t ignored = write(STDOUT_FILENO, text, length);
  (void)ignored;
}

void writeText(const char* text) {
  writeToLog(text, strlen(text));
}

void writeFormatted(const char* fmt, va_list args) {
  if (fmt == nullptr) {
    writeText("(null)");
    return;
  }
  char buffer[kLogBufferSize];
  int length = frfmt_vformat(buffer, sizeof(buffer), fmt, args);
  writeToLog(buffer, static_cast<size_t>(length));
}

const char* lastPathEntry(const char* path) {
  if (path == nullptr) return "(null)";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void closeCurrentLogFile() {
  // Standard output and error are borrowed, never ours to close.
  if (g_fd > 0 && g_fd != STDOUT_FILENO && g_fd != STDERR_FILENO) close(g_fd);
}

}  // namespace

extern "C" void frlog_setLogLevel(int level) {
  if (level < FRLogLevelNone) level = FRLogLevelNone;
  if (level > FRLogLevelInfo) level = FRLogLevelInfo;
  __atomic_store_n(&g_level, level, __ATOMIC_RELAXED);
}

extern "C" int frlog_logLevel(void) {
  return __atomic_load_n(&g_level, __ATOMIC_RELAXED);
}

extern "C" bool frlog_isLevelEnabled(const char* level) {
  return levelOfLabel(level) <= __atomic_load_n(&g_level, __ATOMIC_RELAXED);
}

extern "C" bool frlog_setLogFilename(const char* path, bool overwrite) {
  if (path == nullptr) {
    // No file: from now on the log goes to standard output only. The stored name is forgotten so
    // that clearing the log cannot reopen a file the caller has just turned away from.
    closeCurrentLogFile();
    g_fd = -1;
    g_lastOpenedFD = -1;
    g_logFilename[0] = '\0';
    return true;
  }
  if (strlen(path) >= sizeof(g_logFilename)) {
    // The name could not be kept whole, and clearing the log later would open another file.
    frlog_logCBasic("FRLogger: Could not open %s: %s", path, frfmt_errorText(ENAMETOOLONG));
    return false;
  }
  int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (overwrite) openFlags |= O_TRUNC;
  int fd = open(path, openFlags, 0644);
  g_lastOpenedFD = fd;
  if (fd < 0) {
    frlog_logCBasic("FRLogger: Could not open %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  if (path != g_logFilename) {
    strncpy(g_logFilename, path, sizeof(g_logFilename) - 1);
    g_logFilename[sizeof(g_logFilename) - 1] = '\0';
  }
  if (g_fd != g_lastOpenedFD) closeCurrentLogFile();
  g_fd = g_lastOpenedFD;
  return true;
}

extern "C" bool frlog_clearLogFile(void) {
  return frlog_setLogFilename(g_logFilename, true);
}

extern "C" void frlog_logC(const char* level, const char* file, int line, const char* function,
                           const char* fmt, ...) {
  if (!frlog_isLevelEnabled(level)) return;
  char prefix[kLogBufferSize];
  int length = frfmt_format(prefix, sizeof(prefix), "%s: %s (%u): %s: ", level, lastPathEntry(file),
                            static_cast<unsigned>(line), function);
  writeToLog(prefix, static_cast<size_t>(length));
  va_list args;
  va_start(args, fmt);
  writeFormatted(fmt, args);
  va_end(args);
  writeToLog("\n", 1);
}

extern "C" void frlog_logCBasic(const char* fmt, ...) {
  if (!frlog_isLevelEnabled("ERROR")) return;
  va_list args;
  va_start(args, fmt);
  writeFormatted(fmt, args);
  va_end(args);
  writeToLog("\n", 1);
}

// Shared with the object forms (FRLoggerObjC.cpp), which write whole lines through it.
void frlog_writeRaw(const char* text, size_t length) {
  writeToLog(text, length);
}
