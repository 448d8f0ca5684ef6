// Crash-time code: async-signal-safe, no allocation, no locks.
#include "Vigil/CrashTime/VigilBreadcrumbsCrashTime.h"

#include <string.h>

static char g_basePath[VIGIL_BREADCRUMB_PATH_SIZE];
static size_t g_basePathLength = 0;
static int32_t g_count = 0;
// The crash writer forms its paths here rather than in the base path itself, so that a crash
// never changes what ordinary code reads.
static char g_crashPath[VIGIL_BREADCRUMB_PATH_SIZE];

bool vigilbc_setBasePath(const char* basePath) {
  if (basePath == NULL) return false;
  size_t length = strlen(basePath);
  if (length + VIGIL_BREADCRUMB_NUMBER_MAX_LENGTH + 1 > VIGIL_BREADCRUMB_PATH_SIZE) return false;
  memcpy(g_basePath, basePath, length + 1);
  __atomic_store_n(&g_basePathLength, length, __ATOMIC_RELEASE);
  return true;
}

const char* vigilbc_basePath(void) {
  return g_basePath;
}

int32_t vigilbc_count(void) {
  return __atomic_load_n(&g_count, __ATOMIC_ACQUIRE);
}

void vigilbc_setCount(int32_t count) {
  __atomic_store_n(&g_count, count, __ATOMIC_RELEASE);
}

// Writes the decimal number at out (room for VIGIL_BREADCRUMB_NUMBER_MAX_LENGTH + 1 bytes).
static void formatNumber(int32_t number, char* out) {
  char digits[VIGIL_BREADCRUMB_NUMBER_MAX_LENGTH + 1];
  int length = 0;
  // Negative numbers are worked on as negatives so that INT32_MIN needs no special case.
  bool negative = number < 0;
  int32_t rest = negative ? number : -number;
  do {
    digits[length++] = (char)('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  size_t at = 0;
  if (negative) out[at++] = '-';
  while (length > 0) out[at++] = digits[--length];
  out[at] = '\0';
}

bool vigilbc_pathForNumber(int32_t number, char* buffer, size_t bufferSize) {
  size_t length = __atomic_load_n(&g_basePathLength, __ATOMIC_ACQUIRE);
  if (length == 0 || buffer == NULL ||
      bufferSize < length + VIGIL_BREADCRUMB_NUMBER_MAX_LENGTH + 1) {
    return false;
  }
  memcpy(buffer, g_basePath, length);
  formatNumber(number, buffer + length);
  return true;
}

void vigilbc_writeBreadcrumbs(const FRCrashReportWriter* writer) {
  int32_t count = vigilbc_count();
  if (count <= 0 || writer == NULL) return;
  int32_t first = count - (VIGIL_BREADCRUMBS_IN_REPORT - 1);
  if (first < 1) first = 1;
  writer->beginArray(writer, "breadcrumbs");
  for (int32_t n = first; n <= count; n++) {
    if (vigilbc_pathForNumber(n, g_crashPath, sizeof g_crashPath)) {
      writer->addJSONFileElement(writer, NULL, g_crashPath, true);
    }
  }
  writer->endContainer(writer);
}
