// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state.
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRUnwindReader.h"

namespace {

// Reads /proc/self/maps into a stack buffer and hands each mapping to visit(start, end, perms)
// until it answers true. False when the maps cannot be read.
template <typename Visit>
bool scanMappings(Visit visit) {
  int savedErrno = errno;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return false;
  }
  // Each line starts "start-end perms ...": a scan over the bytes that keeps its state, so a line
  // may span two reads.
  enum { kStart, kEnd, kPerms, kRest } state = kStart;
  uintptr_t start = 0, end = 0;
  char perms[3] = {};
  int permIndex = 0;
  bool done = false;
  char buffer[4096];
  while (!done) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; i++) {
      char c = buffer[i];
      switch (state) {
        case kStart:
        case kEnd: {
          if (c == '-' && state == kStart) {
            state = kEnd;
            break;
          }
          if (c == ' ' && state == kEnd) {
            state = kPerms;
            permIndex = 0;
            break;
          }
          int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (digit < 0) {
            state = kRest;
            break;
          }
          uintptr_t& value = state == kStart ? start : end;
          value = value * 16 + uintptr_t(digit);
          break;
        }
        case kPerms:
          perms[permIndex] = c;
          if (++permIndex == 3) {
            done = visit(start, end, perms);
            state = kRest;
          }
          break;
        case kRest:
          if (c == '\n') {
            state = kStart;
            start = end = 0;
          }
          break;
      }
    }
  }
  close(fd);
  errno = savedErrno;
  return true;
}

bool permitted(const char perms[3], const char need[3]) {
  for (int i = 0; i < 3; i++) {
    if (need[i] != '-' && need[i] != perms[i]) return false;
  }
  return true;
}

// The mappings as they stood when the environment was stopped: a crash report walks every
// thread's stack, and each walk would otherwise read the whole maps file for its bounds. Filled
// and cleared only by the thread that holds the stopped environment; the flag publishes it.
struct Mapping {
  uintptr_t start;
  uintptr_t end;
  char perms[3];
};
constexpr int kMaxMappings = 4096;
Mapping g_mappings[kMaxMappings];
int g_mappingCount = 0;
int g_mappingsValid = 0;

// The mapping of /proc/self/maps that holds address and has the permissions asked for: need is
// three characters matched against the start of the permissions field ("rw-" readable and
// writable, "--x" executable), '-' in need meaning any. From the snapshot when there is one, else
// read into a stack buffer. -1 when the maps cannot be read, 0 when no such mapping holds the
// address, 1 when one does.
int findMapping(uintptr_t address, const char need[3], uintptr_t* low, uintptr_t* high) {
  if (__atomic_load_n(&g_mappingsValid, __ATOMIC_ACQUIRE)) {
    // Sorted by address and disjoint: the last mapping starting at or below address.
    int lowIndex = 0, highIndex = g_mappingCount;
    while (lowIndex < highIndex) {
      int middle = (lowIndex + highIndex) / 2;
      if (g_mappings[middle].start <= address) {
        lowIndex = middle + 1;
      } else {
        highIndex = middle;
      }
    }
    if (lowIndex == 0) return 0;
    const Mapping& m = g_mappings[lowIndex - 1];
    if (address >= m.end || !permitted(m.perms, need)) return 0;
    *low = m.start;
    *high = m.end;
    return 1;
  }
  bool found = false;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const char perms[3]) {
    found = permitted(perms, need) && address >= start && address < end;
    if (found) {
      *low = start;
      *high = end;
    }
    return found;
  });
  if (!readable) return -1;
  return found ? 1 : 0;
}

}  // namespace

extern "C" {

void frunwind_snapshotMappings(void) {
  __atomic_store_n(&g_mappingsValid, 0, __ATOMIC_RELEASE);
  int count = 0;
  bool sorted = true;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const char perms[3]) {
    if (count == kMaxMappings) {
      count++;  // too many to hold: no snapshot, every look-up reads the maps
      return true;
    }
    if (count > 0 && start < g_mappings[count - 1].end) sorted = false;
    g_mappings[count].start = start;
    g_mappings[count].end = end;
    memcpy(g_mappings[count].perms, perms, 3);
    count++;
    return false;
  });
  // The threads are stopped: what the unwinder reads holds still until the release.
  frunwind::beginKeeping();
  if (!readable || !sorted || count > kMaxMappings) return;
  g_mappingCount = count;
  __atomic_store_n(&g_mappingsValid, 1, __ATOMIC_RELEASE);
}

void frunwind_releaseMappings(void) {
  __atomic_store_n(&g_mappingsValid, 0, __ATOMIC_RELEASE);
  frunwind::endKeeping();
}

bool frunwind_stackRegion(uintptr_t address, uintptr_t* low, uintptr_t* high) {
  return findMapping(address, "rw-", low, high) == 1;
}

int frunwind_isExecutable(uintptr_t address) {
  uintptr_t low, high;
  return findMapping(address, "--x", &low, &high);
}

}  // extern "C"
