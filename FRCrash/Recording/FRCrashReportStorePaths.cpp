// Crash-time code: see FRCrashReportStorePaths.h.
#include "FRCrash/Recording/FRCrashReportStorePaths.h"

#include "FRCrash/Recording/FRCrashReportStore.h"

namespace {

// Published texts stay null until frcrs_publishPathParts runs; readers treat null as an
// uninitialised store.
const char* g_appName = nullptr;
const char* g_reportsPath = nullptr;
// Each take gets a distinct value because the increment is one atomic fetch-add, even without a
// lock.
uint64_t g_nextUniqueID = 0;

// Appends text at *length; false when it (and the terminator) would not fit.
bool append(char* buffer, int* length, const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    // One byte is always kept for the terminator, so a path of at most 499 characters fits.
    if (*length >= FRCRS_MAX_PATH_LENGTH - 1) return false;
    buffer[(*length)++] = *p;
  }
  return true;
}

}  // namespace

extern "C" {

void frcrs_publishPathParts(const char* appName, const char* reportsPath,
                            const char** previousAppName, const char** previousReportsPath) {
  // Acquire-release pairs with the acquire loads below, so a reader sees the text's bytes as
  // written before it was published.
  const char* oldName = __atomic_exchange_n(&g_appName, appName, __ATOMIC_ACQ_REL);
  const char* oldPath = __atomic_exchange_n(&g_reportsPath, reportsPath, __ATOMIC_ACQ_REL);
  if (previousAppName != nullptr) *previousAppName = oldName;
  if (previousReportsPath != nullptr) *previousReportsPath = oldPath;
}

const char* frcrs_publishedAppName(void) {
  return __atomic_load_n(&g_appName, __ATOMIC_ACQUIRE);
}

const char* frcrs_publishedReportsPath(void) {
  return __atomic_load_n(&g_reportsPath, __ATOMIC_ACQUIRE);
}

void frcrs_setNextReportID(uint64_t id) {
  __atomic_store_n(&g_nextUniqueID, id, __ATOMIC_RELAXED);
}

uint64_t frcrs_takeNextReportID(void) {
  return __atomic_fetch_add(&g_nextUniqueID, 1, __ATOMIC_RELAXED);
}

uint64_t frcrs_peekNextReportID(void) {
  return __atomic_load_n(&g_nextUniqueID, __ATOMIC_RELAXED);
}

bool frcrs_getCrashReportPathByID(int64_t id, char* pathBuffer) {
  const char* dir = frcrs_publishedReportsPath();
  const char* name = frcrs_publishedAppName();
  // Emptied first, so every failing return leaves an empty string.
  pathBuffer[0] = '\0';
  if (dir == nullptr || name == nullptr) {
    return false;
  }
  char hex[17];
  uint64_t value = (uint64_t)id;
  // Always 16 lowercase digits, zero-padded, most significant first: ID 42 becomes
  // "000000000000002a".
  for (int i = 15; i >= 0; i--, value >>= 4) {
    hex[i] = "0123456789abcdef"[value & 15];
  }
  hex[16] = '\0';
  int length = 0;
  if (!append(pathBuffer, &length, dir) || !append(pathBuffer, &length, "/") ||
      !append(pathBuffer, &length, name) || !append(pathBuffer, &length, "-report-") ||
      !append(pathBuffer, &length, hex) || !append(pathBuffer, &length, ".json")) {
    // A cut path is discarded rather than used.
    pathBuffer[0] = '\0';
    return false;
  }
  pathBuffer[length] = '\0';
  return true;
}

void frcrs_getNextCrashReportPath(char* crashReportPathBuffer) {
  // The ID is consumed even when formatting fails, so a later call never reuses it.
  frcrs_getCrashReportPathByID((int64_t)frcrs_takeNextReportID(), crashReportPathBuffer);
}

}  // extern "C"
