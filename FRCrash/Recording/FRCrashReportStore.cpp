#include "FRCrash/Recording/FRCrashReportStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "FRCrash/Recording/FRCrashReportStorePaths.h"
#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRFileUtilsHeap.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

constexpr int kMaxReadLength = 2000000;

int g_maxReportCount = 5;
// The first report ID of this run, once the store is initialised. The reports from it up to the
// next ID were made by this process, and as it is still running, none of them is the report of a
// fatal crash. (Another launch's IDs lie far from these: 2^23 IDs per second of start time.)
uint64_t g_runFirstID = 0;
bool g_runStarted = false;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

struct StoreLock {
  StoreLock() { pthread_mutex_lock(&g_mutex); }
  ~StoreLock() { pthread_mutex_unlock(&g_mutex); }
};

const char* appName() {
  return frcrs_publishedAppName();
}
const char* reportsPath() {
  return frcrs_publishedReportsPath();
}

uint64_t takeNextID() {
  return frcrs_takeNextReportID();
}

// A mixed-radix count of the start time (61 seconds a minute, 366 days a year) leaves 2^23 IDs per
// second of start time, so the IDs of a later launch are larger than those of an earlier one.
void initializeIDs() {
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  uint64_t base = (uint64_t)t.tm_sec + (uint64_t)t.tm_min * 61 + (uint64_t)t.tm_hour * 3660 +
                  (uint64_t)t.tm_yday * 87840 + (uint64_t)t.tm_year * 32149440;
  frcrs_setNextReportID(base << 23);
}

bool getCrashReportPathByID(int64_t id, char* pathBuffer) {
  return frcrs_getCrashReportPathByID(id, pathBuffer);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ID of a report file name ("<app>-report-<hex>.json"), or 0 when the name is not one. The
// whole name must match: the application name is compared as plain text (never used as a format),
// the number is 1 to 16 hexadecimal digits and ".json" must end the name.
int64_t getReportIDFromFilename(const char* filename) {
  const char* name = appName();
  if (name == nullptr) {
    return 0;
  }
  size_t nameLength = strlen(name);
  if (strncmp(filename, name, nameLength) != 0) {
    return 0;
  }
  const char* p = filename + nameLength;
  static const char kInfix[] = "-report-";
  if (strncmp(p, kInfix, sizeof(kInfix) - 1) != 0) {
    return 0;
  }
  p += sizeof(kInfix) - 1;
  uint64_t value = 0;
  int digits = 0;
  for (int d; (d = hexDigit(*p)) >= 0; p++) {
    if (++digits > 16) {
      return 0;
    }
    value = (value << 4) | (uint64_t)d;
  }
  if (digits == 0 || strcmp(p, ".json") != 0) {
    return 0;
  }
  // Signed IDs are handed to callers; a name whose number does not fit is not ours.
  return (int64_t)value > 0 ? (int64_t)value : 0;
}

int getReportCount() {
  const char* dir = reportsPath();
  DIR* d = dir != nullptr ? opendir(dir) : nullptr;
  if (d == nullptr) {
    FRLOG_ERROR("Could not open directory %s", dir != nullptr ? dir : "(none)");
    return 0;
  }
  int count = 0;
  for (struct dirent* ent; (ent = readdir(d)) != nullptr;) {
    if (getReportIDFromFilename(ent->d_name) > 0) {
      count++;
    }
  }
  closedir(d);
  return count;
}

int getReportIDs(int64_t* reportIDs, int count) {
  const char* dir = reportsPath();
  DIR* d = dir != nullptr ? opendir(dir) : nullptr;
  if (d == nullptr) {
    FRLOG_ERROR("Could not open directory %s", dir != nullptr ? dir : "(none)");
    return 0;
  }
  int index = 0;
  for (struct dirent* ent; index < count && (ent = readdir(d)) != nullptr;) {
    int64_t id = getReportIDFromFilename(ent->d_name);
    if (id > 0) {
      reportIDs[index++] = id;
    }
  }
  closedir(d);
  std::sort(reportIDs, reportIDs + index);
  return index;
}

bool madeByThisRun(int64_t id) {
  return g_runStarted && (uint64_t)id >= g_runFirstID && (uint64_t)id < frcrs_peekNextReportID();
}

// Deletes reports beyond the maximum count: first the ones this run made (non-fatal reports, which
// must not push out the unsent crash of an earlier launch), then the oldest of the others; oldest
// first within each.
void pruneReports() {
  int reportCount = getReportCount();
  if (reportCount <= g_maxReportCount) {
    return;
  }
  // Ordinary code: the list lives on the heap, so a crowded directory cannot overflow the stack.
  std::vector<int64_t> ids((size_t)reportCount);
  int listed = getReportIDs(ids.data(), reportCount);
  std::stable_partition(ids.begin(), ids.begin() + listed, madeByThisRun);
  char path[FRCRS_MAX_PATH_LENGTH];
  for (int i = 0; i < listed - g_maxReportCount; i++) {
    if (getCrashReportPathByID(ids[(size_t)i], path)) {
      frfu_removeFile(path, true);
    }
  }
}

// Launches that start within the same second take the same time-based base, so a crash soon
// after a launch that crashed as quickly would be handed the path of the report already there,
// and lost. The run continues above the newest stored report instead.
void continueAfterStoredReports() {
  int reportCount = getReportCount();
  if (reportCount <= 0) {
    return;
  }
  std::vector<int64_t> ids((size_t)reportCount);
  int listed = getReportIDs(ids.data(), reportCount);
  if (listed <= 0) {
    return;
  }
  uint64_t newest = (uint64_t)ids[(size_t)listed - 1];
  uint64_t next = frcrs_takeNextReportID();
  frcrs_setNextReportID(newest >= next ? newest + 1 : next);
}

}  // namespace

extern "C" {

void frcrs_makeFileNameSafe(char* name) {
  for (char* c = name; *c != '\0'; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (*c == '/' || byte < 0x20 || byte == 0x7F) *c = '-';
  }
}

void frcrs_initialize(const char* appName, const char* reportsPath) {
  StoreLock lock;
  // The previous texts are freed: initialisation happens at install time, not while a crash is
  // being handled.
  const char* previousName = nullptr;
  const char* previousPath = nullptr;
  char* name = strdup(appName != nullptr ? appName : "");
  if (name != nullptr) frcrs_makeFileNameSafe(name);
  frcrs_publishPathParts(name, strdup(reportsPath != nullptr ? reportsPath : ""), &previousName,
                         &previousPath);
  free(const_cast<char*>(previousName));
  free(const_cast<char*>(previousPath));
  frfu_makePath(frcrs_publishedReportsPath());
  char probe[FRCRS_MAX_PATH_LENGTH];
  if (!getCrashReportPathByID(INT64_MAX, probe)) {
    FRLOG_ERROR("Report paths under %s are longer than %d bytes: no reports can be stored",
                frcrs_publishedReportsPath(), FRCRS_MAX_PATH_LENGTH - 1);
  }
  g_runStarted = false;
  pruneReports();
  initializeIDs();
  continueAfterStoredReports();
  g_runFirstID = frcrs_peekNextReportID();
  g_runStarted = true;
}

int frcrs_getReportCount(void) {
  StoreLock lock;
  return getReportCount();
}

int frcrs_getReportIDs(int64_t* reportIDs, int count) {
  if (reportIDs == nullptr || count <= 0) {
    return 0;
  }
  StoreLock lock;
  return getReportIDs(reportIDs, count);
}

char* frcrs_readReport(int64_t reportID) {
  StoreLock lock;
  char path[FRCRS_MAX_PATH_LENGTH];
  if (reportID <= 0 || !getCrashReportPathByID(reportID, path)) {
    return nullptr;
  }
  char* result = nullptr;
  int length = 0;
  if (!frfu_readEntireFile(path, &result, &length, kMaxReadLength)) {
    free(result);
    return nullptr;
  }
  return result;
}

int64_t frcrs_addUserReport(const char* report, int reportLength) {
  StoreLock lock;
  int64_t currentID = (int64_t)takeNextID();
  char path[FRCRS_MAX_PATH_LENGTH];
  if (!getCrashReportPathByID(currentID, path)) {
    FRLOG_ERROR("Could not open file %s: %s", "(report path too long)",
                frfmt_errorText(ENAMETOOLONG));
    return 0;
  }
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    FRLOG_ERROR("Could not open file %s: %s", path, frfmt_errorText(errno));
    return 0;
  }
  // A report that is not complete is worse than none: a cut JSON file would be read back and
  // sent later. On any failure the file goes and the caller gets no ID.
  int written = 0;
  bool ok = true;
  while (written < reportLength) {
    ssize_t n = write(fd, report + written, (size_t)(reportLength - written));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      FRLOG_ERROR("Could not write to file %s: %s", path, frfmt_errorText(errno));
      ok = false;
      break;
    }
    if (n == 0) {
      FRLOG_ERROR("Expected to write %d bytes to file %s, but only wrote %d", reportLength, path,
                  written);
      ok = false;
      break;
    }
    written += (int)n;
  }
  close(fd);
  if (!ok) {
    unlink(path);
    return 0;
  }
  return currentID;
}

void frcrs_deleteAllReports(void) {
  StoreLock lock;
  const char* dir = reportsPath();
  if (dir != nullptr) {
    frfu_deleteContentsOfPath(dir);
  }
}

bool frcrs_deleteReportWithID(int64_t reportID) {
  StoreLock lock;
  char path[FRCRS_MAX_PATH_LENGTH];
  if (reportID <= 0 || !getCrashReportPathByID(reportID, path)) {
    return false;
  }
  return frfu_removeFile(path, false) || errno == ENOENT;
}

void frcrs_pruneReports(void) {
  StoreLock lock;
  pruneReports();
}

void frcrs_setMaxReportCount(int maxReportCount) {
  // A negative count would make pruning index before the list.
  g_maxReportCount = maxReportCount < 0 ? 0 : maxReportCount;
}

}  // extern "C"
