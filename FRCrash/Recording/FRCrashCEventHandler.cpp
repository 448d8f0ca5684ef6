// Crash-time code: see FRCrashCEventHandler.h.
#include "FRCrash/Recording/FRCrashCEventHandler.h"

#include <string.h>
#include <sys/stat.h>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

char g_consoleLogPath[FRCRASH_PATH_LENGTH];
bool g_addConsoleLog = false;
// The path most recently taken for a report; for reading only. What a report is written to, and
// what a recrash report replaces, is each report's own path below.
char g_lastCrashReportPath[FRCRASH_PATH_LENGTH];

// The reports being written now, each with the thread that writes it. A crash inside the handler
// replaces the report that its thread was writing, and no other: a report already complete (an
// earlier non-fatal one, say) stays as it is. Reports written side by side (one of them stalled
// for long enough that the next was let through) each keep their own path.
struct ReportInProgress {
  thread_t writer;  // 0: a free entry
  // Above 0 once the path is in place; later reports of one thread have higher numbers (a report
  // made from inside another's callback is written before the outer one ends).
  unsigned long order;
  char path[FRCRASH_PATH_LENGTH];
};
constexpr int kReportsInProgress = 8;
ReportInProgress g_inProgress[kReportsInProgress];
unsigned long g_reportOrder = 0;

void copyPath(char* destination, const char* source) {
  if (source == nullptr) {
    destination[0] = '\0';
    return;
  }
  size_t length = strnlen(source, FRCRASH_PATH_LENGTH - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
}

// Records the report this thread begins at path; null when all entries are taken (the report is
// then written without a record: a crash while writing it gives a recrash report of its own).
ReportInProgress* beginReportInProgress(thread_t self, const char* path) {
  for (ReportInProgress& entry : g_inProgress) {
    thread_t free = 0;
    if (__atomic_compare_exchange_n(&entry.writer, &free, self, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      copyPath(entry.path, path);
      __atomic_store_n(&entry.order, __atomic_add_fetch(&g_reportOrder, 1, __ATOMIC_RELAXED),
                       __ATOMIC_RELEASE);
      return &entry;
    }
  }
  return nullptr;
}

void endReportInProgress(ReportInProgress* entry) {
  if (entry == nullptr) return;
  __atomic_store_n(&entry->order, 0UL, __ATOMIC_RELEASE);
  __atomic_store_n(&entry->writer, thread_t(0), __ATOMIC_RELEASE);
}

// The report this thread was writing most recently and has not finished, or null.
const ReportInProgress* reportInProgressOf(thread_t self) {
  const ReportInProgress* latest = nullptr;
  for (const ReportInProgress& entry : g_inProgress) {
    if (__atomic_load_n(&entry.writer, __ATOMIC_ACQUIRE) != self) continue;
    unsigned long order = __atomic_load_n(&entry.order, __ATOMIC_ACQUIRE);
    if (order != 0 && (latest == nullptr || order > latest->order)) latest = &entry;
  }
  return latest;
}

}  // namespace

extern "C" {

void frcrash_setEventConsoleLogPath(const char* path) {
  copyPath(g_consoleLogPath, path);
}

const char* frcrash_eventConsoleLogPath(void) {
  return g_consoleLogPath;
}

void frcrash_setEventAddConsoleLog(bool addConsoleLog) {
  __atomic_store_n(&g_addConsoleLog, addConsoleLog, __ATOMIC_RELEASE);
}

bool frcrash_eventAddConsoleLog(void) {
  return __atomic_load_n(&g_addConsoleLog, __ATOMIC_ACQUIRE);
}

const char* frcrash_lastCrashReportPath(void) {
  return g_lastCrashReportPath;
}

void frcrash_handleCrashEvent(FRCrash_MonitorContext* monitorContext) {
  // Every event counts as a crash for the statistics, a non-fatal user-reported one included.
  frcrashstate_notifyAppCrash();
  monitorContext->consoleLogPath =
      __atomic_load_n(&g_addConsoleLog, __ATOMIC_ACQUIRE) && g_consoleLogPath[0] != '\0'
          ? g_consoleLogPath
          : nullptr;

  thread_t self = frthread_self();
  if (monitorContext->crashedDuringCrashHandling) {
    // The thread that crashed was writing the report, whichever thread handles its crash (a
    // handler thread's fault may be caught by another handler thread).
    thread_t crashed = monitorContext->offendingMachineContext != nullptr
                           ? frmc_getThreadFromContext(monitorContext->offendingMachineContext)
                           : self;
    const ReportInProgress* interrupted = reportInProgressOf(crashed);
    if (interrupted == nullptr && crashed != self) interrupted = reportInProgressOf(self);
    if (interrupted != nullptr) {
      frcrashreport_writeRecrashReport(monitorContext, interrupted->path);
      return;
    }
    // The handler crashed before it began a report, or after it finished one: there is no
    // partial report to embed, and no earlier report may be written over. The recrash report
    // goes to a path of its own.
  }

  // Another instance of the program sharing the reports directory may have taken the same ID:
  // its report is never overwritten.
  char path[FRCRS_MAX_PATH_LENGTH];
  for (int attempt = 0; attempt < 16; attempt++) {
    frcrs_getNextCrashReportPath(path);
    struct stat st;
    if (path[0] == '\0' || stat(path, &st) != 0) {
      break;
    }
  }
  if (path[0] == '\0') {
    FRLOG_ERROR("No report path: the report store is not initialised");
    return;
  }
  copyPath(g_lastCrashReportPath, path);
  if (monitorContext->crashedDuringCrashHandling) {
    frcrashreport_writeRecrashReport(monitorContext, path);
    return;
  }
  ReportInProgress* inProgress = beginReportInProgress(self, path);
  frcrashreport_writeStandardReport(monitorContext, path);
  endReportInProgress(inProgress);
}

}  // extern "C"
