// Setters of the report writer's configuration. Each new value is complete before it is published
// with one atomic store, so a crash at any moment sees either the old or the new value whole.
#include "FRCrash/Recording/FRCrashReportSettings.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "FRCrash/Recording/Tools/FRLogger.h"

namespace {

std::mutex g_userInfoMutex;
// Replaced user-info texts that a report may still be reading (guarded by g_userInfoMutex). They
// are freed by a later set that finds no report reading; a crash that never finishes its report
// leaves them to the process's end, which is near then anyway.
std::vector<char*> g_retiredUserInfo;
std::mutex g_classesMutex;
// The installed list as allocated here (the configuration holds it read-only).
char** g_ownedClasses = nullptr;
int g_ownedClassesCount = 0;

}  // namespace

extern "C" {

void frcrashreport_setUserInfoJSON(const char* userInfoJSON) {
  std::lock_guard<std::mutex> lock(g_userInfoMutex);
  char* copy = userInfoJSON != nullptr ? strdup(userInfoJSON) : nullptr;
  if (userInfoJSON != nullptr && copy == nullptr) {
    FRLOG_ERROR("Could not allocate memory");
    return;
  }
  FRCrashReportConfiguration* configuration = frcrashreport_configuration();
  // The exchange comes before the look at the readers, and a report counts itself in before it
  // loads the pointer (both sequentially consistent): a report that loaded the old text is seen
  // here as a reader until it is done, and one that counts itself in later loads the new text.
  char* old =
      const_cast<char*>(__atomic_exchange_n(&configuration->userInfoJSON, copy, __ATOMIC_SEQ_CST));
  if (old != nullptr) {
    try {
      g_retiredUserInfo.push_back(old);
    } catch (const std::bad_alloc&) {
      // Out of memory: the old text is left alive for good rather than freed under a reader.
    }
  }
  if (__atomic_load_n(&configuration->userInfoReaders, __ATOMIC_SEQ_CST) == 0) {
    for (char* text : g_retiredUserInfo) free(text);
    g_retiredUserInfo.clear();
  }
}

void frcrashreport_setIntrospectMemory(bool shouldIntrospectMemory) {
  __atomic_store_n(&frcrashreport_configuration()->introspectMemory, shouldIntrospectMemory,
                   __ATOMIC_RELEASE);
}

void frcrashreport_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length) {
  std::lock_guard<std::mutex> lock(g_classesMutex);
  char** newClasses = nullptr;
  int newCount = 0;
  if (doNotIntrospectClasses != nullptr && length > 0) {
    newClasses = static_cast<char**>(calloc(size_t(length), sizeof(char*)));
    if (newClasses == nullptr) {
      FRLOG_ERROR("Could not allocate memory");
      return;
    }
    for (int i = 0; i < length; i++) {
      newClasses[i] =
          doNotIntrospectClasses[i] != nullptr ? strdup(doNotIntrospectClasses[i]) : nullptr;
    }
    newCount = length;
  }
  FRCrashReportConfiguration* configuration = frcrashreport_configuration();
  // The count drops to 0 before the array changes and rises only once the new one is in place,
  // so a reader never indexes past the array it sees.
  __atomic_store_n(&configuration->doNotIntrospectClassesCount, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&configuration->doNotIntrospectClasses,
                   const_cast<const char* const*>(newClasses), __ATOMIC_RELEASE);
  __atomic_store_n(&configuration->doNotIntrospectClassesCount, newCount, __ATOMIC_RELEASE);
  for (int i = 0; i < g_ownedClassesCount; i++) free(g_ownedClasses[i]);
  free(g_ownedClasses);
  g_ownedClasses = newClasses;
  g_ownedClassesCount = newCount;
}

void frcrashreport_setUserSectionWriteCallback(FRReportWriteCallback userSectionWriteCallback) {
  __atomic_store_n(&frcrashreport_configuration()->userSectionWriteCallback,
                   userSectionWriteCallback, __ATOMIC_RELEASE);
}

}  // extern "C"
