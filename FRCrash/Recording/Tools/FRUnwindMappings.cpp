// Crash-time code: async-signal-safe, no allocation, no locks, fixed-size state.
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRUnwindReader.h"

namespace {

// What a line of /proc/self/maps tells beyond its bounds and permissions.
struct MappingLine {
  char perms[4];   // "rwxp": read, write, execute, private or shared
  bool anonymous;  // no file behind it: inode 0, and no name or [heap], [stack], [anon:...]
};

// Reads /proc/self/maps into a stack buffer and hands each mapping to visit(start, end, line)
// until it answers true. False when the maps cannot be read.
template <typename Visit>
bool scanMappings(Visit visit) {
  int savedErrno = errno;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = savedErrno;
    return false;
  }
  // Each line is "start-end perms offset dev inode   name": a scan over the bytes that keeps its
  // state, so a line may span two reads. Of the name only its start is kept.
  enum { kStart, kEnd, kPerms, kOffset, kDevice, kInode, kGap, kName, kRest } state = kStart;
  uintptr_t start = 0, end = 0;
  MappingLine line = {};
  int permIndex = 0;
  bool inodeZero = true;
  char name[8] = {};
  int nameLength = 0;
  bool lineOpen = false;
  bool fieldStarted = false;
  bool done = false;
  auto finishLine = [&]() {
    bool special = nameLength > 0 && name[0] == '[';
    bool anonymousName = nameLength == 0 || (nameLength == 6 && memcmp(name, "[heap]", 6) == 0) ||
                         (nameLength == 7 && memcmp(name, "[stack]", 7) == 0) ||
                         (nameLength == 8 && memcmp(name, "[anon:", 6) == 0 && special);
    line.anonymous = inodeZero && anonymousName;
    lineOpen = false;
    return visit(start, end, line);
  };
  char buffer[4096];
  while (!done) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; i++) {
      char c = buffer[i];
      if (c == '\n') {
        if (lineOpen) done = finishLine();
        state = kStart;
        start = end = 0;
        continue;
      }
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
          line.perms[permIndex] = c;
          if (++permIndex == 4) {
            lineOpen = true;
            inodeZero = true;
            nameLength = 0;
            fieldStarted = false;
            state = kOffset;
          }
          break;
        case kOffset:
        case kDevice:
        case kInode:
          // Fields separated by spaces; of the inode only whether it is zero matters.
          if (c == ' ') {
            if (fieldStarted) {
              state = state == kOffset ? kDevice : state == kDevice ? kInode : kGap;
              fieldStarted = false;
            }
            break;
          }
          fieldStarted = true;
          if (state == kInode && c != '0') inodeZero = false;
          break;
        case kGap:
          if (c == ' ') break;
          state = kName;
          [[fallthrough]];
        case kName:
          if (nameLength < int(sizeof name)) name[nameLength] = c;
          nameLength++;
          if (nameLength > int(sizeof name)) nameLength = int(sizeof name);
          break;
        case kRest:
          break;
      }
    }
  }
  // A last line without its line end still counts.
  if (!done && lineOpen) finishLine();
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
  // Readable, private and anonymous: a read inside it cannot fault while the mappings hold still.
  // A file mapping can (SIGBUS past the file's end), as can PROT_NONE and the kernel's special
  // mappings; a shared one could be a huge-page or device mapping.
  bool directlyReadable;
};
constexpr int kMaxMappings = 4096;
Mapping g_mappings[kMaxMappings];
int g_mappingCount = 0;
int g_mappingsValid = 0;
// Whether reads may use the snapshot's directly readable mappings: cleared when some thread that
// could change the mappings still runs.
int g_directReadsAllowed = 0;

// The index of the last mapping starting at or below address, -1 when none does.
int lastMappingAtOrBelow(uintptr_t address) {
  int lowIndex = 0, highIndex = g_mappingCount;
  while (lowIndex < highIndex) {
    int middle = (lowIndex + highIndex) / 2;
    if (g_mappings[middle].start <= address) {
      lowIndex = middle + 1;
    } else {
      highIndex = middle;
    }
  }
  return lowIndex - 1;
}

// The mapping of /proc/self/maps that holds address and has the permissions asked for: need is
// three characters matched against the start of the permissions field ("rw-" readable and
// writable, "--x" executable), '-' in need meaning any. From the snapshot when there is one, else
// read into a stack buffer. -1 when the maps cannot be read, 0 when no such mapping holds the
// address, 1 when one does.
int findMapping(uintptr_t address, const char need[3], uintptr_t* low, uintptr_t* high) {
  if (__atomic_load_n(&g_mappingsValid, __ATOMIC_ACQUIRE)) {
    // Sorted by address and disjoint: the last mapping starting at or below address.
    int index = lastMappingAtOrBelow(address);
    if (index < 0) return 0;
    const Mapping& m = g_mappings[index];
    if (address >= m.end || !permitted(m.perms, need)) return 0;
    *low = m.start;
    *high = m.end;
    return 1;
  }
  bool found = false;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const MappingLine& line) {
    found = permitted(line.perms, need) && address >= start && address < end;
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
  __atomic_store_n(&g_directReadsAllowed, 0, __ATOMIC_RELEASE);
  int count = 0;
  bool sorted = true;
  bool readable = scanMappings([&](uintptr_t start, uintptr_t end, const MappingLine& line) {
    if (count == kMaxMappings) {
      count++;  // too many to hold: no snapshot, every look-up reads the maps
      return true;
    }
    if (count > 0 && start < g_mappings[count - 1].end) sorted = false;
    g_mappings[count].start = start;
    g_mappings[count].end = end;
    memcpy(g_mappings[count].perms, line.perms, 3);
    g_mappings[count].directlyReadable =
        line.perms[0] == 'r' && line.perms[3] == 'p' && line.anonymous && start < end;
    count++;
    return false;
  });
  // The threads are stopped: what the unwinder reads holds still until the release.
  frunwind::beginKeeping();
  if (!readable || !sorted || count > kMaxMappings) return;
  g_mappingCount = count;
  __atomic_store_n(&g_directReadsAllowed, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&g_mappingsValid, 1, __ATOMIC_RELEASE);
}

void frunwind_forbidDirectReads(void) {
  __atomic_store_n(&g_directReadsAllowed, 0, __ATOMIC_SEQ_CST);
}

void frunwind_releaseMappings(void) {
  __atomic_store_n(&g_directReadsAllowed, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_mappingsValid, 0, __ATOMIC_RELEASE);
  frunwind::endKeeping();
}

bool frunwind_stackRegion(uintptr_t address, uintptr_t* low, uintptr_t* high) {
  return findMapping(address, "rw-", low, high) == 1;
}

bool frunwind_isDirectlyReadable(uintptr_t address, size_t length) {
  if (length == 0 || !__atomic_load_n(&g_directReadsAllowed, __ATOMIC_ACQUIRE) ||
      !__atomic_load_n(&g_mappingsValid, __ATOMIC_ACQUIRE)) {
    return false;
  }
  uintptr_t last = address + (length - 1);
  if (last < address) return false;  // wraps past the end of the address space
  // The range may run on through mappings that follow without a gap, each of them directly
  // readable (a heap grown in steps, a stack beside its neighbour).
  int index = lastMappingAtOrBelow(address);
  if (index < 0) return false;
  for (; index < g_mappingCount; index++) {
    const Mapping& m = g_mappings[index];
    if (address < m.start || address >= m.end || !m.directlyReadable) return false;
    if (last < m.end) return true;
    address = m.end;
  }
  return false;
}

int frunwind_isExecutable(uintptr_t address) {
  uintptr_t low, high;
  return findMapping(address, "--x", &low, &high);
}

}  // extern "C"
