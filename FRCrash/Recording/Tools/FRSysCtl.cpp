/*
 * Answers sysctl-style queries on Linux by reading the text files under /proc/sys, and a few
 * related facts from /proc and /sys. A numeric (major, minor) pair is first mapped to a dotted
 * name by the table below, and a dotted name is turned into a /proc/sys path. The file's text is
 * then parsed as an integer checked against the requested width, copied out as a string, or read
 * as a seconds and microseconds pair. Every public query logs an error quoting the matching sysctl
 * call and returns 0, a zeroed timeval or false on failure, with errno saying why.
 */
#include "FRCrash/Recording/Tools/FRSysCtl.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sysctl.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <limits>

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

// The texts the messages quote for each kind of query.
constexpr const char* kNumericCall =
    "sysctl(cmd, sizeof(cmd)/sizeof(*cmd), &value, &size, NULL, 0)";
constexpr const char* kNamedCall = "sysctlbyname(name, &value, &size, NULL, 0)";
constexpr const char* kNumericStringCall =
    "sysctl(cmd, sizeof(cmd)/sizeof(*cmd), value, &size, NULL, 0)";
constexpr const char* kNamedStringCall = "sysctlbyname(name, value, &size, NULL, 0)";

// kPathSize bounds every built path; kValueSize bounds the text of one string entry, so a longer
// entry cannot be returned whatever the caller's buffer size.
constexpr int kPathSize = 500;
constexpr int kValueSize = 4096;

// The numeric names the kernel's old binary interface knew, for the entries we may ask about.
struct NumericName {
  int major;
  int minor;
  const char* name;
};
const NumericName kNumericNames[] = {
    {CTL_KERN, KERN_OSTYPE, "kern.ostype"},
    {CTL_KERN, KERN_OSRELEASE, "kern.osrelease"},
    {CTL_KERN, KERN_VERSION, "kern.version"},
    {CTL_KERN, KERN_NODENAME, "kern.hostname"},
    {CTL_KERN, KERN_DOMAINNAME, "kern.domainname"},
    {CTL_KERN, KERN_PANIC, "kern.panic"},
    {CTL_KERN, KERN_MAX_THREADS, "kern.threads-max"},
    {CTL_KERN, KERN_OVERFLOWUID, "kern.overflowuid"},
    {CTL_KERN, KERN_CORE_USES_PID, "kern.core_uses_pid"},
    {CTL_KERN, KERN_TAINTED, "kern.tainted"},
    {CTL_KERN, KERN_PIDMAX, "kern.pid_max"},
    {CTL_KERN, KERN_CORE_PATTERN, "kern.core_pattern"},
    {CTL_KERN, KERN_NGROUPS_MAX, "kern.ngroups_max"},
    {CTL_KERN, KERN_RANDOMIZE, "kern.randomize_va_space"},
    {CTL_VM, VM_OVERCOMMIT_MEMORY, "vm.overcommit_memory"},
    {CTL_VM, VM_PAGE_CLUSTER, "vm.page-cluster"},
    {CTL_VM, VM_SWAPPINESS, "vm.swappiness"},
    {CTL_FS, FS_NRFILE, "fs.file-nr"},
    {CTL_FS, FS_MAXFILE, "fs.file-max"},
};

// Linear scan of kNumericNames; nullptr for a pair not in the table, which the numeric queries
// report as ENOENT.
const char* nameForNumbers(int major, int minor) {
  for (const NumericName& entry : kNumericNames) {
    if (entry.major == major && entry.minor == minor) return entry.name;
  }
  return nullptr;
}

// The /proc/sys path of a dotted name; false (errno set) for names that are not plain dotted
// words, so that no name can reach outside /proc/sys.
bool procSysPath(const char* name, char* path, int size) {
  // Rejecting '/', "..", a leading '.' and the empty name keeps every result a path below
  // /proc/sys.
  if (name == nullptr || name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr ||
      strstr(name, "..") != nullptr) {
    errno = EINVAL;
    return false;
  }
  const char* rest = name;
  const char* top = "";
  // Only the "kern." prefix is renamed, because its directory is "kernel"; other tops such as
  // "vm." and "fs." already match their directory names.
  if (strncmp(name, "kern.", 5) == 0) {
    top = "kernel/";
    rest = name + 5;
  }
  int length = frfmt_format(path, size, "/proc/sys/%s%s", top, rest);
  // A length reaching size - 1 is treated as a path that did not fit, so a truncated path is never
  // opened.
  if (length >= size - 1) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Starting 10 bytes in skips "/proc/sys/", so only the dots of the name become slashes:
  // "kern.pid_max" becomes "/proc/sys/kernel/pid_max".
  for (char* p = path + 10; *p != '\0'; p++) {
    if (*p == '.') *p = '/';
  }
  return true;
}

// Reads the start of a file into buffer (NUL-terminated) and counts the whole file's length into
// *total. -1 with errno set on failure.
int readFile(const char* path, char* buffer, int size, int* total) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int used = 0;
  int all = 0;
  char spill[256];
  for (;;) {
    // Once size - 1 bytes are stored, the rest of the file is read into spill and only counted, so
    // *total gives the whole length while buffer keeps room for its terminator.
    char* into = used < size - 1 ? buffer + used : spill;
    int room = used < size - 1 ? size - 1 - used : (int)sizeof(spill);
    ssize_t n = read(fd, into, (size_t)room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    // End of file; an empty file returns 0 with an empty string.
    if (n == 0) break;
    if (into != spill) used += (int)n;
    all += (int)n;
  }
  close(fd);
  buffer[used] = '\0';
  if (total != nullptr) *total = all;
  return used;
}

// The text of a named entry without its trailing newline; its full length into *length.
bool readNamed(const char* name, char* buffer, int size, int* length) {
  char path[kPathSize];
  if (!procSysPath(name, path, sizeof(path))) return false;
  int total = 0;
  int used = readFile(path, buffer, size, &total);
  if (used < 0) return false;
  // Trailing newlines are removed from both the text and the full length, so "Linux\n" reports
  // length 5.
  while (used > 0 && buffer[used - 1] == '\n') {
    buffer[--used] = '\0';
    total--;
  }
  *length = total;
  return true;
}

bool parseSigned(const char* text, int64_t* value) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  uint64_t magnitude = 0;
  while (*p >= '0' && *p <= '9') {
    uint64_t next = magnitude * 10 + (uint64_t)(*p++ - '0');
    // Dividing back detects wrap-around of the 64-bit multiply, so a value too long for uint64_t
    // fails instead of wrapping.
    if (next / 10 != magnitude) return false;
    magnitude = next;
  }
  // Only the first character after the digits is checked, so "12 34 56" parses as 12; multi-number
  // entries such as fs.file-nr yield their first number.
  if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') return false;
  if (negative) {
    // A negative magnitude may reach INT64_MAX + 1, and 0 - magnitude then gives INT64_MIN.
    if (magnitude > (uint64_t)INT64_MAX + 1) return false;
    *value = (int64_t)(0 - magnitude);
  } else {
    if (magnitude > (uint64_t)INT64_MAX) return false;
    *value = (int64_t)magnitude;
  }
  return true;
}

// A number at the start of text, whatever follows it.
bool parseSignedPrefix(const char* text, int64_t* value) {
  // At most a sign and 22 digits are copied, so parseSigned sees a string that ends right after
  // the number: "1 0 0" gives 1.
  char digits[24];
  int n = 0;
  if (text[0] == '-') digits[n++] = '-';
  while (n < (int)sizeof(digits) - 1 && text[n] >= '0' && text[n] <= '9') {
    digits[n] = text[n];
    n++;
  }
  digits[n] = '\0';
  return parseSigned(digits, value);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Like parseSigned but with no sign allowed, so "-1" fails and readInteger turns that into EINVAL.
bool parseUnsigned(const char* text, uint64_t* value) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  uint64_t result = 0;
  while (*p >= '0' && *p <= '9') {
    uint64_t next = result * 10 + (uint64_t)(*p - '0');
    if (next / 10 != result) return false;
    result = next;
    p++;
  }
  if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') return false;
  *value = result;
  return true;
}

// Reads a named integer entry; false (errno set) when it is missing or not a number.
bool readInteger(const char* name, bool isSigned, int64_t* signedValue, uint64_t* unsignedValue) {
  char text[256];
  int length = 0;
  if (!readNamed(name, text, sizeof(text), &length)) return false;
  bool parsed = isSigned ? parseSigned(text, signedValue) : parseUnsigned(text, unsignedValue);
  if (!parsed) errno = EINVAL;
  return parsed;
}

// Integers keep the width the caller asked for: a value that does not fit fails, as the kernel
// call does for a buffer of the wrong size.
template <typename T>
T integerForName(const char* name, bool* ok) {
  int64_t s = 0;
  uint64_t u = 0;
  // T(-1) < T(0) holds only for signed types, which picks the signed parser and range.
  constexpr bool isSigned = T(-1) < T(0);
  *ok = readInteger(name, isSigned, &s, &u);
  if (!*ok) return 0;
  if (isSigned) {
    // A value outside T fails with ERANGE: "5000000000" read as int32_t or uint32_t fails, while
    // it fits int64_t.
    if (s < (int64_t)std::numeric_limits<T>::min() || s > (int64_t)std::numeric_limits<T>::max()) {
      errno = ERANGE;
      *ok = false;
      return 0;
    }
    return (T)s;
  }
  if (u > (uint64_t)std::numeric_limits<T>::max()) {
    errno = ERANGE;
    *ok = false;
    return 0;
  }
  return (T)u;
}

template <typename T>
T numericQuery(int major, int minor) {
  const char* name = nameForNumbers(major, minor);
  bool ok = false;
  T value = 0;
  // An unknown pair never touches the file system.
  if (name == nullptr) {
    errno = ENOENT;
  } else {
    value = integerForName<T>(name, &ok);
  }
  if (!ok) {
    FRLOG_ERROR("Could not get %s value for %d,%d: %s", kNumericCall, major, minor,
                frfmt_errorText(errno));
    return 0;
  }
  return value;
}

template <typename T>
T namedQuery(const char* name) {
  bool ok = false;
  T value = integerForName<T>(name, &ok);
  if (!ok) {
    // A null name is printed as "(null)", since procSysPath rejects it with EINVAL before any
    // read.
    FRLOG_ERROR("Could not get %s value for %s: %s", kNamedCall, name != nullptr ? name : "(null)",
                frfmt_errorText(errno));
    return 0;
  }
  return value;
}

// The text of a named entry into value; the size with terminator, or 0 with errno set.
int stringQuery(const char* name, char* value, int maxSize) {
  char text[kValueSize];
  int length = 0;
  if (!readNamed(name, text, sizeof(text), &length)) return 0;
  int size = length + 1;
  // A null value asks only for the needed size, terminator included: "Linux" gives 6.
  if (value == nullptr) return size;
  // ENOMEM both when the caller's buffer is too small and when the entry was longer than the local
  // buffer held, since its text would be cut short.
  if (size > maxSize || length >= (int)sizeof(text)) {
    errno = ENOMEM;
    return 0;
  }
  memcpy(value, text, (size_t)size);
  return size;
}

// Seconds since the epoch at which the system booted, from the btime line of /proc/stat.
bool bootTime(struct timeval* value) {
  int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The file has a line per CPU before "btime": scan it in pieces, keeping a partial line.
  char buffer[4096];
  int used = 0;
  bool found = false;
  for (;;) {
    // Each read leaves one byte for the terminator that strchr needs, and appends after any
    // partial line kept from the previous read.
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - 1 - (size_t)used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += (int)n;
    buffer[used] = '\0';
    char* lineStart = buffer;
    char* newline;
    while ((newline = strchr(lineStart, '\n')) != nullptr) {
      *newline = '\0';
      if (strncmp(lineStart, "btime ", 6) == 0) {
        int64_t seconds = 0;
        // A btime line whose number does not parse ends the scan too, and the call then fails with
        // ENOENT.
        if (parseSigned(lineStart + 6, &seconds)) {
          value->tv_sec = (time_t)seconds;
          value->tv_usec = 0;
          found = true;
        }
        break;
      }
      lineStart = newline + 1;
    }
    if (found) break;
    // The unfinished line after the last newline is moved to the front for the next read; if it
    // fills the whole buffer it is dropped, and later text is scanned from the next newline.
    int rest = used - (int)(lineStart - buffer);
    if (rest >= (int)sizeof(buffer) - 1) rest = 0;  // a line longer than the buffer: skip it
    memmove(buffer, buffer + used - rest, (size_t)rest);
    used = rest;
  }
  close(fd);
  if (!found) errno = ENOENT;
  return found;
}

}  // namespace

extern "C" {

int32_t frsysctl_int32(int major_cmd, int minor_cmd) {
  return numericQuery<int32_t>(major_cmd, minor_cmd);
}
uint32_t frsysctl_uint32(int major_cmd, int minor_cmd) {
  return numericQuery<uint32_t>(major_cmd, minor_cmd);
}
int64_t frsysctl_int64(int major_cmd, int minor_cmd) {
  return numericQuery<int64_t>(major_cmd, minor_cmd);
}
uint64_t frsysctl_uint64(int major_cmd, int minor_cmd) {
  return numericQuery<uint64_t>(major_cmd, minor_cmd);
}

int32_t frsysctl_int32ForName(const char* name) {
  return namedQuery<int32_t>(name);
}
uint32_t frsysctl_uint32ForName(const char* name) {
  return namedQuery<uint32_t>(name);
}
int64_t frsysctl_int64ForName(const char* name) {
  return namedQuery<int64_t>(name);
}
uint64_t frsysctl_uint64ForName(const char* name) {
  return namedQuery<uint64_t>(name);
}

int frsysctl_string(int major_cmd, int minor_cmd, char* value, int maxSize) {
  const char* name = nameForNumbers(major_cmd, minor_cmd);
  int size = 0;
  if (name == nullptr) {
    errno = ENOENT;
  } else {
    size = stringQuery(name, value, maxSize);
  }
  if (size == 0) {
    FRLOG_ERROR("Could not get %s value for %d,%d: %s", kNumericStringCall, major_cmd, minor_cmd,
                frfmt_errorText(errno));
  }
  return size;
}

int frsysctl_stringForName(const char* name, char* value, int maxSize) {
  int size = stringQuery(name, value, maxSize);
  if (size == 0) {
    FRLOG_ERROR("Could not get %s value for %s: %s", kNamedStringCall,
                name != nullptr ? name : "(null)", frfmt_errorText(errno));
  }
  return size;
}

// "sec usec" (or a single number of seconds) from a named entry; the boot time from /proc/stat.
static bool timevalForName(const char* name, struct timeval* value) {
  // kern.boottime has no /proc/sys file; it comes from the btime line of /proc/stat, with zero
  // microseconds.
  if (name != nullptr && strcmp(name, "kern.boottime") == 0) return bootTime(value);
  char text[256];
  int length = 0;
  if (!readNamed(name, text, sizeof(text), &length)) return false;
  int64_t seconds = 0;
  int64_t microseconds = 0;
  char* space = strpbrk(text, " \t");
  if (space != nullptr) {
    *space = '\0';
    // An unparsable microseconds field becomes -1 so that the range check below fails the call;
    // with no blank at all, microseconds stay 0. "12 500" gives 12 s and 500 µs.
    if (!parseSigned(space + 1, &microseconds)) microseconds = -1;
  }
  if (!parseSigned(text, &seconds) || microseconds < 0 || microseconds >= 1000000) {
    errno = EINVAL;
    return false;
  }
  value->tv_sec = (time_t)seconds;
  value->tv_usec = (suseconds_t)microseconds;
  return true;
}

struct timeval frsysctl_timeval(int major_cmd, int minor_cmd) {
  struct timeval value = {0, 0};
  const char* name = nameForNumbers(major_cmd, minor_cmd);
  if (name == nullptr) errno = ENOENT;
  // A failed parse may have left part of value set, so it is zeroed again before returning.
  if (name == nullptr || !timevalForName(name, &value)) {
    FRLOG_ERROR("Could not get timeval value for %d,%d: %s", major_cmd, minor_cmd,
                frfmt_errorText(errno));
    value.tv_sec = 0;
    value.tv_usec = 0;
  }
  return value;
}

struct timeval frsysctl_timevalForName(const char* name) {
  struct timeval value = {0, 0};
  if (!timevalForName(name, &value)) {
    FRLOG_ERROR("Could not get timeval value for %s: %s", name != nullptr ? name : "(null)",
                frfmt_errorText(errno));
    value.tv_sec = 0;
    value.tv_usec = 0;
  }
  return value;
}

bool frsysctl_getProcessInfo(int pid, FRProcessInfo* procInfo) {
  char path[64];
  frfmt_format(path, sizeof(path), "/proc/%d/stat", pid);
  char text[1024];
  // A pid of zero or less fails with ESRCH without opening any file.
  int used = pid > 0 ? readFile(path, text, sizeof(text), nullptr) : (errno = ESRCH, -1);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so it ends at the
  // last ")".
  const char* open = used > 0 ? strchr(text, '(') : nullptr;
  const char* close = used > 0 ? strrchr(text, ')') : nullptr;
  int64_t parent = 0;
  // After the last ")" the text must be ") S ppid", one state character between single blanks: "42
  // (a b) c) S 7 ..." gives the name "a b) c", state 'S' and parent 7.
  if (used > 0 && (open == nullptr || close == nullptr || close < open || close[1] != ' ' ||
                   close[2] == '\0' || close[3] != ' ' || !parseSignedPrefix(close + 4, &parent))) {
    errno = EINVAL;
    used = -1;
  }
  if (used <= 0) {
    FRLOG_ERROR("Could not get the name for process %d: %s", pid, frfmt_errorText(errno));
    return false;
  }
  // Zeroing first supplies the name's terminator, since the copy below writes at most sizeof(name)
  // - 1 bytes and no terminator.
  memset(procInfo, 0, sizeof(*procInfo));
  procInfo->pid = pid;
  procInfo->parentPid = (int32_t)parent;
  procInfo->state = close[2];
  size_t nameLength = (size_t)(close - open - 1);
  if (nameLength >= sizeof(procInfo->name)) nameLength = sizeof(procInfo->name) - 1;
  memcpy(procInfo->name, open + 1, nameLength);
  return true;
}

bool frsysctl_getMacAddress(const char* name, char* macAddressBuffer) {
  // A null name or an interface the kernel does not know gives index 0; for a null name the
  // message quotes EINVAL instead of errno.
  unsigned index = name != nullptr ? if_nametoindex(name) : 0;
  if (index == 0) {
    FRLOG_ERROR("Could not get interface index for %s: %s", name != nullptr ? name : "(null)",
                name != nullptr ? frfmt_errorText(errno) : frfmt_errorText(EINVAL));
    return false;
  }
  // The kernel knows the interface, so its name is a plain file name under /sys/class/net.
  char path[kPathSize];
  frfmt_format(path, sizeof(path), "/sys/class/net/%s/address", name);
  char text[256];
  int used = readFile(path, text, sizeof(text), nullptr);
  unsigned char bytes[6];
  int count = 0;
  if (used > 0) {
    // "aa:bb:cc:dd:ee:ff", possibly longer for other link types.
    const char* p = text;
    // Reads exactly six hex pairs separated by ':' and stops after the sixth, so a longer
    // link-layer address yields its first six bytes.
    while (count < 6) {
      int high = hexValue(p[0]);
      int low = high < 0 ? -1 : hexValue(p[1]);
      if (low < 0) break;
      bytes[count++] = (unsigned char)(high * 16 + low);
      p += 2;
      if (*p != ':') break;
      p++;
    }
  }
  if (count < 6) {
    // A file that was read but did not hold six pairs reports ENODATA; a failed read keeps the
    // errno that readFile set.
    if (used >= 0) errno = ENODATA;
    FRLOG_ERROR("Could not get interface data for %s: %s", name, frfmt_errorText(errno));
    return false;
  }
  // The six raw bytes are stored, not text, so macAddressBuffer needs room for six bytes only.
  memcpy(macAddressBuffer, bytes, sizeof(bytes));
  return true;
}

}  // extern "C"
