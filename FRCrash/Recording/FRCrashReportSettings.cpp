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
// Replaced do-not-introspect lists that a report may still be reading (guarded by
// g_classesMutex), freed like the retired user-info texts.
std::vector<char**> g_retiredClasses;

void freeClassList(char** list) {
  for (char** name = list; *name != nullptr; name++) free(*name);
  free(list);
}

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
  // One allocation per name and a NULL-terminated array of them, published as one pointer: a
  // report sees the old list or the new one whole, never a count of one with the array of the
  // other. NULL names are left out.
  char** newClasses = nullptr;
  if (doNotIntrospectClasses != nullptr && length > 0) {
    newClasses = static_cast<char**>(calloc(size_t(length) + 1, sizeof(char*)));
    if (newClasses == nullptr) {
      FRLOG_ERROR("Could not allocate memory");
      return;
    }
    int count = 0;
    for (int i = 0; i < length; i++) {
      if (doNotIntrospectClasses[i] == nullptr) continue;
      newClasses[count] = strdup(doNotIntrospectClasses[i]);
      if (newClasses[count] == nullptr) {
        FRLOG_ERROR("Could not allocate memory");
        freeClassList(newClasses);
        return;
      }
      count++;
    }
  }
  FRCrashReportConfiguration* configuration = frcrashreport_configuration();
  // As for the user info: the exchange comes before the look at the readers, and a report counts
  // itself in before it loads the pointer, so a list that a report has loaded is not freed under
  // it.
  char** old = const_cast<char**>(__atomic_exchange_n(&configuration->doNotIntrospectClasses,
                                                      const_cast<const char* const*>(newClasses),
                                                      __ATOMIC_SEQ_CST));
  if (old != nullptr) {
    try {
      g_retiredClasses.push_back(old);
    } catch (const std::bad_alloc&) {
      // Out of memory: the old list is left alive for good rather than freed under a reader.
    }
  }
  if (__atomic_load_n(&configuration->doNotIntrospectClassesReaders, __ATOMIC_SEQ_CST) == 0) {
    for (char** list : g_retiredClasses) freeClassList(list);
    g_retiredClasses.clear();
  }
}

void frcrashreport_setUserSectionWriteCallback(FRReportWriteCallback userSectionWriteCallback) {
  __atomic_store_n(&frcrashreport_configuration()->userSectionWriteCallback,
                   userSectionWriteCallback, __ATOMIC_RELEASE);
}

}  // extern "C"
