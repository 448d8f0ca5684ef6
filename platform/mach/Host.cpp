// Process-wide queries: debugger presence, memory statistics and the texts of return codes.
// Crash-safe: files are read with stack buffers.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/mach/Mach.h"

namespace {

// Reads a small /proc file whole into buffer (NUL-terminated); -1 on failure with errno set.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
  // The read loops until end of file or until size - 1 bytes are in, because a /proc file can come
  // in several chunks; size must be at least 1 so that the terminating NUL fits.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < size - 1) {
    ssize_t n = read(fd, buffer + used, size - 1 - used);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is kept across close so that the caller sees the read's error, not close's.
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    // End of file; a longer file is cut at size - 1 bytes without error.
    if (n == 0) break;
    used += size_t(n);
  }
  close(fd);
  buffer[used] = '\0';
  return ssize_t(used);
}

// The number after "key" at the start of a line, or -1.
long long fieldValue(const char* text, const char* key) {
  size_t keyLength = strlen(key);
  // Walks the text line by line: strchr finds the next newline, and the loop ends at the NUL or
  // after a last line with no newline.
  for (const char* line = text; line != nullptr && *line != '\0';) {
    // A prefix match at the start of a line only; the key carries its colon, so "MemFree:" never
    // matches a longer key.
    if (strncmp(line, key, keyLength) == 0) {
      const char* p = line + keyLength;
      while (*p == ' ' || *p == '\t') p++;
      long long value = 0;
      bool any = false;
      // Example: "TracerPid:\t123" skips the tab and reads 123; a trailing " kB" is ignored; a key
      // followed by no digits gives -1.
      while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        any = true;
      }
      return any ? value : -1;
    }
    line = strchr(line, '\n');
    if (line != nullptr) line++;
  }
  return -1;
}

// Indexed by return code, so the text at position n is printed for code n and the order must
// follow the code values.
const char* const kReturnTexts[] = {
    "success",
    "invalid address",
    "protection failure",
    "no space available",
    "invalid argument",
    "failure",
    "resource shortage",
    "not receiver",
    "no access",
    "memory failure",
    "memory error",
    "already in set",
    "not in set",
    "name exists",
    "aborted",
    "invalid name",
    "invalid task",
    "invalid right",
    "invalid value",
    "user references overflow",
    "invalid capability",
    "right exists",
    "invalid host",
    "memory present",
    "memory data moved",
    "memory restart copy",
    "invalid processor set",
    "policy limit",
    "invalid policy",
    "invalid object",
    "already waiting",
    "default set",
    "exception protected",
    "invalid ledger",
    "invalid memory control",
    "invalid security",
    "not depressed",
    "terminated",
    "lock set destroyed",
    "lock unstable",
    "lock owned",
    "lock owned by self",
    "semaphore destroyed",
    "server terminated",
    "terminate orphan",
    "continue orphan",
    "not supported",
    "node down",
    "not waiting",
    "operation timed out",
    "code signing error",
};

}  // namespace

extern "C" {

const char* mach_error_string(kern_return_t code) {
  // Codes from 0 to the table's size minus one index the table; any other code falls through to
  // the message-return switch.
  if (code >= 0 && code < int(sizeof kReturnTexts / sizeof kReturnTexts[0])) {
    return kReturnTexts[code];
  }
  switch (code) {
    case MACH_SEND_INVALID_DATA:
      return "invalid message data";
    case MACH_SEND_INVALID_DEST:
      return "invalid destination port";
    case MACH_SEND_TIMED_OUT:
      return "send timed out";
    case MACH_SEND_MSG_TOO_SMALL:
      return "message too small";
    case MACH_RCV_INVALID_NAME:
      return "invalid receive port";
    case MACH_RCV_TIMED_OUT:
      return "receive timed out";
    case MACH_RCV_TOO_LARGE:
      return "message too large for the receive buffer";
    case MACH_RCV_INTERRUPTED:
      return "receive interrupted";
    default:
      return "unknown error code";
  }
}

// A TracerPid above 0 means another process is tracing this one; on a read failure the call
// returns false and stores errno in *error, and on success *error is 0.
bool mach_task_is_traced(int* error) {
  char status[4096];
  if (readSmallFile("/proc/self/status", status, sizeof status) < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (error != nullptr) *error = 0;
  return fieldValue(status, "TracerPid:") > 0;
}

bool mach_memory_info(uint64_t* total, uint64_t* freeBytes, uint64_t* usable) {
  struct sysinfo info;
  // Total comes from sysinfo scaled by mem_unit; free and usable come from /proc/meminfo in kB
  // times 1024, so "MemFree: 2048 kB" gives 2097152 bytes.
  if (sysinfo(&info) != 0) return false;
  char meminfo[4096];
  if (readSmallFile("/proc/meminfo", meminfo, sizeof meminfo) < 0) return false;
  long long freeKb = fieldValue(meminfo, "MemFree:");
  long long availableKb = fieldValue(meminfo, "MemAvailable:");
  // If either field is missing, the call fails and writes no outputs.
  if (freeKb < 0 || availableKb < 0) return false;
  // Null output pointers are skipped.
  if (total != nullptr) *total = uint64_t(info.totalram) * info.mem_unit;
  if (freeBytes != nullptr) *freeBytes = uint64_t(freeKb) * 1024;
  if (usable != nullptr) *usable = uint64_t(availableKb) * 1024;
  return true;
}

}  // extern "C"
