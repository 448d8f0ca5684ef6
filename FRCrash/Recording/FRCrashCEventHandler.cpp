// Crash-time code: see FRCrashCEventHandler.h.
#include "FRCrash/Recording/FRCrashCEventHandler.h"

#include <string.h>
#include <sys/stat.h>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Tools/FRLogger.h"

namespace {

char g_consoleLogPath[FRCRASH_PATH_LENGTH];
volatile bool g_addConsoleLog = false;
// Kept across events: a crash inside the handler writes its recrash report over the report that
// was being written when it happened.
char g_lastCrashReportPath[FRCRASH_PATH_LENGTH];

void copyPath(char* destination, const char* source) {
  if (source == nullptr) {
    destination[0] = '\0';
    return;
  }
  size_t length = strnlen(source, FRCRASH_PATH_LENGTH - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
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
  g_addConsoleLog = addConsoleLog;
}

bool frcrash_eventAddConsoleLog(void) {
  return g_addConsoleLog;
}

const char* frcrash_lastCrashReportPath(void) {
  return g_lastCrashReportPath;
}

void frcrash_handleCrashEvent(FRCrash_MonitorContext* monitorContext) {
  // Every event counts as a crash for the statistics, a non-fatal user-reported one included.
  frcrashstate_notifyAppCrash();
  monitorContext->consoleLogPath =
      g_addConsoleLog && g_consoleLogPath[0] != '\0' ? g_consoleLogPath : nullptr;

  if (monitorContext->crashedDuringCrashHandling && g_lastCrashReportPath[0] != '\0') {
    frcrashreport_writeRecrashReport(monitorContext, g_lastCrashReportPath);
    return;
  }

  // A crash inside the handler before any report path was taken has no partial report to embed:
  // its recrash report goes to a path of its own instead of nowhere.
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
    frcrashreport_writeRecrashReport(monitorContext, g_lastCrashReportPath);
  } else {
    frcrashreport_writeStandardReport(monitorContext, g_lastCrashReportPath);
  }
}

}  // extern "C"
