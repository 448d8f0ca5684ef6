// The plain crash core: install, settings and reading reports back. See FRCrashC.h.
#include "FRCrash/Recording/FRCrashC.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "FRCrash/Recording/FRCrashCEventHandler.h"
#include "FRCrash/Recording/FRCrashCachedData.h"
#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/FRCrashReportSettings.h"
#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/FRCrashReportStorePaths.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppStateInit.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Deadlock.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SignalInit.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_User.h"
#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRFileUtilsHeap.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"

namespace {

// The monitor set used when nothing calls frcrash_setMonitoring before install; install enables
// whatever g_monitoring holds then.
constexpr FRCrashMonitorType kDefaultMonitors = 0xEF;
// How often the thread-name cache refreshes once it has settled.
constexpr int kThreadNamePollingSeconds = 60;

// Claimed by the exchange in frcrash_install and cleared again when the folders cannot be made, so
// that only a successful install stays marked.
std::atomic<bool> g_installed{false};
// The configured monitor set, stored even before install so that install can apply it.
std::atomic<FRCrashMonitorType> g_monitoring{kDefaultMonitors};
std::atomic<bool> g_printPreviousLog{false};
// Kept here only so that frcrash_deadlockWatchdogInterval can answer; the setter also hands the
// value to the deadlock monitor at once.
std::atomic<double> g_deadlockWatchdogInterval{0};

// Formats "<base><suffix>" into a path buffer. A path that does not fit would name another
// directory than the one meant, so it is refused instead of cut.
bool makePath(char* buffer, const char* base, const char* suffix) {
  // snprintf returns the length it would have written, so a result equal to or above the buffer
  // size means the text was cut to make room for the NUL.
  int length = snprintf(buffer, FRCRASH_PATH_LENGTH, "%s%s", base, suffix);
  if (length < 0 || length >= FRCRASH_PATH_LENGTH) {
    FRLOG_ERROR("Path %s%s is longer than %d bytes", base, suffix, FRCRASH_PATH_LENGTH - 1);
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Makes the folder with its parents; false (logged, with the reason) when it cannot be made or
// files cannot be made in it. Permission bits do not stop root, so for root only a read-only file
// system is caught here.
bool makeWritableFolder(const char* path) {
  if (!frfu_makePath(path)) {
    return false;
  }
  // The folder may already exist without write or search permission; that is checked here rather
  // than at the first report write.
  if (access(path, W_OK | X_OK) != 0) {
    FRLOG_ERROR("Cannot write into %s: %s", path, strerror(errno));
    return false;
  }
  return true;
}

void printPreviousLog(const char* path) {
  char* text = nullptr;
  int length = 0;
  // A missing or unreadable log prints nothing, not even the banner lines.
  if (!frfu_readEntireFile(path, &text, &length, 0)) {
    return;
  }
  printf(
      "%s\n",
      "\nvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv Previous Log vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\n");
  printf("%s\n", text);
  printf("%s\n",
         "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n");
  fflush(stdout);
  free(text);
}

}  // namespace

extern "C" {

FRCrashMonitorType frcrash_install(const char* appName, const char* installPath) {
  // Applied first, so that the log level from the environment already governs this install's own
  // warnings and errors.
  frlog_applyEnvironmentLogLevel();
  // A quick check before the paths are built; the exchange below is what actually claims the
  // install.
  if (g_installed.load()) {
    FRLOG_WARN("frcrash_install called again: already installed; nothing changed");
    return frcm_getActiveMonitors();
  }
  char reportsPath[FRCRASH_PATH_LENGTH];
  char dataPath[FRCRASH_PATH_LENGTH];
  char statePath[FRCRASH_PATH_LENGTH];
  char consoleLogPath[FRCRASH_PATH_LENGTH];
  // With a null installPath the paths start at the root: "/Reports", "/Data",
  // "/Data/CrashState.json".
  const char* base = installPath != nullptr ? installPath : "";
  if (!makePath(reportsPath, base, "/Reports") || !makePath(dataPath, base, "/Data") ||
      !makePath(statePath, base, "/Data/CrashState.json") ||
      !makePath(consoleLogPath, base, "/Data/ConsoleLog.txt")) {
    FRLOG_ERROR("Crash reporting not installed under %s", base);
    return FRCrashMonitorTypeNone;
  }
  // Of two installs racing past the first check, only the one that flips the flag goes on.
  if (g_installed.exchange(true)) {
    FRLOG_WARN("frcrash_install called again: already installed; nothing changed");
    return frcm_getActiveMonitors();
  }

  // Without these folders every later crash would be lost in silence: the caller is told instead,
  // and a later install may try again.
  if (!makeWritableFolder(reportsPath) || !makeWritableFolder(dataPath)) {
    FRLOG_ERROR("Crash reporting not installed under %s", base);
    // Released, so that a later frcrash_install can try again.
    g_installed.store(false);
    return FRCrashMonitorTypeNone;
  }
  // The report store opens here, and this is where frcrash_hasReportStore starts answering true.
  frcrs_initialize(appName != nullptr ? appName : "", reportsPath);
  frcrashstate_initialize(statePath);

  frcrash_setEventConsoleLogPath(consoleLogPath);
  // Printed before the logger is pointed at the same file below, so the previous launch's text is
  // read first.
  if (g_printPreviousLog.load()) {
    printPreviousLog(consoleLogPath);
  }
  frlog_setLogFilename(consoleLogPath, true);

  frccd_init(kThreadNamePollingSeconds);
  frcm_system_prepare();
  frcm_signal_prepare();
  // The callback is set before any monitor is enabled, so that the first event a monitor raises
  // reaches frcrash_handleCrashEvent.
  frcm_setEventCallback(frcrash_handleCrashEvent);
  // Enables the stored set and answers with the monitors that actually became active.
  return frcrash_setMonitoring(g_monitoring.load());
}

bool frcrash_isInstalled(void) {
  return g_installed.load();
}

bool frcrash_hasReportStore(void) {
  // The store has a published path only once frcrs_initialize has run.
  return frcrs_publishedReportsPath() != nullptr;
}

FRCrashMonitorType frcrash_activeMonitors(void) {
  return frcm_getActiveMonitors();
}

FRCrashMonitorType frcrash_setMonitoring(FRCrashMonitorType monitors) {
  g_monitoring.store(monitors);
  // Before install the set is only remembered; frcrash_install applies it.
  if (!g_installed.load()) {
    return monitors;
  }
  frcm_setActiveMonitors(monitors);
  return frcm_getActiveMonitors();
}

void frcrash_setUserInfoJSON(const char* userInfoJSON) {
  frcrashreport_setUserInfoJSON(userInfoJSON);
}

void frcrash_setDeadlockWatchdogInterval(double deadlockWatchdogInterval) {
  g_deadlockWatchdogInterval.store(deadlockWatchdogInterval);
  frcm_setDeadlockHandlerWatchdogInterval(deadlockWatchdogInterval);
}

double frcrash_deadlockWatchdogInterval(void) {
  return g_deadlockWatchdogInterval.load();
}

void frcrash_setIntrospectMemory(bool introspectMemory) {
  frcrashreport_setIntrospectMemory(introspectMemory);
}

void frcrash_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length) {
  frcrashreport_setDoNotIntrospectClasses(doNotIntrospectClasses, length);
}

void frcrash_setCrashNotifyCallback(FRReportWriteCallback onCrashNotify) {
  frcrashreport_setUserSectionWriteCallback(onCrashNotify);
}

void frcrash_setMaxReportCount(int maxReportCount) {
  frcrs_setMaxReportCount(maxReportCount);
}

void frcrash_setAddConsoleLogToReport(bool shouldAddConsoleLogToReport) {
  frcrash_setEventAddConsoleLog(shouldAddConsoleLogToReport);
}

void frcrash_setPrintPreviousLog(bool shouldPrintPreviousLog) {
  g_printPreviousLog.store(shouldPrintPreviousLog);
}

bool frcrash_reportUserException(const char* name, const char* reason, const char* language,
                                 const char* lineOfCode, const char* stackTrace, bool logAllThreads,
                                 bool terminateProgram) {
  // Nothing was recorded, so the log and the store are left as they are.
  if (!frcm_reportUserException(name, reason, language, lineOfCode, stackTrace, logAllThreads,
                                terminateProgram)) {
    return false;
  }
  // The report holds the log so far; the next one starts afresh.
  if (frcrash_eventAddConsoleLog()) {
    frlog_clearLogFile();
  }
  // Pruning needs the store that install opened, and applies maxReportCount to the report just
  // added.
  if (g_installed.load()) {
    frcrs_pruneReports();
  }
  return true;
}

void frcrash_notifyAppActive(bool isActive) {
  frcrashstate_notifyAppActive(isActive);
}

void frcrash_notifyAppInForeground(bool isInForeground) {
  frcrashstate_notifyAppInForeground(isInForeground);
}

void frcrash_notifyAppTerminate(void) {
  frcrashstate_notifyAppTerminate();
}

void frcrash_notifyAppCrash(void) {
  frcrashstate_notifyAppCrash();
}

int frcrash_getReportCount(void) {
  return frcrs_getReportCount();
}

int frcrash_getReportIDs(int64_t* reportIDs, int count) {
  return frcrs_getReportIDs(reportIDs, count);
}

int64_t frcrash_addUserReport(const char* report, int reportLength) {
  return frcrs_addUserReport(report, reportLength);
}

void frcrash_deleteAllReports(void) {
  frcrs_deleteAllReports();
}

bool frcrash_deleteReportWithID(int64_t reportID) {
  return frcrs_deleteReportWithID(reportID);
}

char* frcrash_readReport(int64_t reportID) {
  // Valid IDs are positive, so 0 and negative IDs are refused before the store is asked; the ID is
  // logged in hex.
  if (reportID <= 0) {
    FRLOG_ERROR("Report ID was %llx", (unsigned long long)reportID);
    return nullptr;
  }
  char* rawReport = frcrs_readReport(reportID);
  if (rawReport == nullptr) {
    FRLOG_ERROR("Failed to load report ID %llx", (unsigned long long)reportID);
    return nullptr;
  }
  // The raw text is freed whether or not the fixup succeeds; a null fixup result is passed on as
  // null, and a non-null one is the caller's to free.
  char* fixedReport = frcrf_fixupCrashReport(rawReport);
  if (fixedReport == nullptr) {
    FRLOG_ERROR("Failed to fixup report ID %llx", (unsigned long long)reportID);
  }
  free(rawReport);
  return fixedReport;
}

}  // extern "C"
