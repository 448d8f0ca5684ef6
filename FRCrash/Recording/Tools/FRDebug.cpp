/*
 * Answers whether a tracer is attached by reading /proc/self/status into a stack buffer and
 * checking that its TracerPid value starts with a nonzero digit.
 */
#include "FRCrash/Recording/Tools/FRDebug.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

extern "C" bool frdebug_isBeingTraced(void) {
  // The kernel names the tracing process in the "TracerPid:" line of /proc/self/status; 0 means
  // none. The file is a few kilobytes at most.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FRLOG_ERROR("sysctl: %s", frfmt_errorText(errno));
    return false;
  }
  char buffer[8192];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int error = errno;
      close(fd);
      FRLOG_ERROR("sysctl: %s", frfmt_errorText(error));
      return false;
    }
    // Reading stops at end of file or when the buffer is full, keeping one byte for the terminator
    // that strstr needs.
    if (n == 0 || (used += (size_t)n) >= sizeof(buffer) - 1) {
      break;
    }
  }
  close(fd);
  buffer[used] = '\0';
  static const char kKey[] = "\nTracerPid:";
  const char* line = strstr(buffer, kKey);
  if (line == nullptr) {
    return false;
  }
  const char* p = line + sizeof(kKey) - 1;
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  // A leading digit from 1 to 9 means a nonzero process number; 0 or an empty value answers false.
  return *p >= '1' && *p <= '9';
}
