// The crash library's facade: one process-wide object that holds the configuration, installs the
// monitors under the user's cache directory (<cache>/FRCrash/<bundle name>), reads stored reports
// back fixed up, and sends them through a report sink.
//
// Embedding it takes three lines:
//
//   auto crash = FRCrash::sharedInstance();
//   crash->setUserInfo(fnd::Value::dictionary({{"user", "1234"}}));   // optional
//   crash->install();
//
// and, on a later launch, crash->allReports() or crash->sendAllReportsWithCompletion(...).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitorType.h"
#include "FRCrash/Recording/Tools/FRLogLevel.h"
#include "platform/foundation/Value.h"

// What sendAllReportsWithCompletion does with the stored reports once the sink has answered. A
// report is deleted only when a server stored it (the sink's answer says which ones, see
// FRCrashReportFilter.h), or when a person declined to send it: a report that could not be sent
// (no sink, nobody there to ask, a refusal, a failure) stays for a later send.
enum FRCDeleteBehavior : int32_t {
  // Keep every report.
  FRCDeleteNever = 0,
  // Delete the reports that were delivered.
  FRCDeleteOnSuccess = 1,
  // Delete the reports that were delivered, and every report sent when a person declined to send
  // them (the chain stopped without an error: an alert's "don't send").
  FRCDeleteAlways = 2,
};

// Languages whose symbol names reports are demangled for (stored only: the fixer demangles C++
// and answers "not Swift" whatever it says).
enum FRCrashDemangleLanguage : uint32_t {
  FRCrashDemangleLanguageNone = 0,
  FRCrashDemangleLanguageCPlusPlus = 1,
  FRCrashDemangleLanguageSwift = 2,
  FRCrashDemangleLanguageAll = ~0u,
};

class FRCrash : public std::enable_shared_from_this<FRCrash> {
 public:
  // The single instance, created on first use; none when there is no cache directory.
  static std::shared_ptr<FRCrash> sharedInstance();
  // A new facade with the defaults; none (with the errors logged) when there is no cache
  // directory. The crash core under it is process-wide, so only one facade may install it: the
  // install of any other is refused (logged), and once one is installed, the settings of the
  // others stay their own. Most programs want sharedInstance().
  static std::shared_ptr<FRCrash> init();

  // The name of the bundle's crash folder: the bundle name made safe as the report store makes
  // its file names (frcrs_makeFileNameSafe), and "Unknown" for an empty name, "." or "..", so
  // that no name leads out of the crash folder. Ordinary names (spaces, dots, any UTF-8) stay.
  static std::string folderNameForBundleName(const std::string& bundleName);

  FRCrash(const FRCrash&) = delete;
  FRCrash& operator=(const FRCrash&) = delete;

  // Which of the crash library's log lines are written, to standard output and to the console
  // log: FRLogLevelInfo (every line, the default), FRLogLevelWarn, FRLogLevelError or
  // FRLogLevelNone. Takes effect at once, for the lines a crash or a send writes too. When the
  // environment variable FRCRASH_LOG_LEVEL ("none", "error", "warn" or "info") is set, it wins:
  // the user can quiet a program, or hear it again, without a rebuild.
  static void setLogLevel(FRLogLevel level);
  static FRLogLevel logLevel();

  // ----- Configuration -----
  //
  // Set before install: bundleName, basePath and printPreviousLog (they are used by install
  // only; after install the first two are refused, logged, and the third has no effect), and
  // maxReportCount (see there). Every other setting may be set before or after install and takes
  // effect at once.

  // The name of the report files, and of the crash folder while basePath is the default one: a
  // new name before install moves the default folder with it (<cache>/FRCrash/<bundle name>).
  const std::string& bundleName() const { return bundleName_; }
  void setBundleName(std::string bundleName);
  // The folder that install makes Reports and Data in.
  const std::string& basePath() const { return basePath_; }
  void setBasePath(std::string basePath);

  // Members written at the start of each report's "user" section. Guarded by lock().
  fnd::Value userInfo() const;
  // A dictionary that cannot be encoded as JSON is refused (logged); the previous one stays.
  void setUserInfo(fnd::Value userInfo);

  FRCDeleteBehavior deleteBehaviorAfterSendAll() const { return deleteBehaviorAfterSendAll_; }
  void setDeleteBehaviorAfterSendAll(FRCDeleteBehavior behavior) {
    deleteBehaviorAfterSendAll_ = behavior;
  }

  // The configured monitors; after install the property holds the set that became active.
  FRCrashMonitorType monitoring() const { return monitoring_; }
  void setMonitoring(FRCrashMonitorType monitoring);

  // Seconds the main queue may go without running a job before the deadlock monitor reports the
  // stuck thread and aborts; 0 (the default) checks nothing. The watchdog runs only while the
  // deadlock monitor is on: add FRCrashMonitorTypeMainThreadDeadlock to monitoring.
  double deadlockWatchdogInterval() const { return deadlockWatchdogInterval_; }
  void setDeadlockWatchdogInterval(double seconds);

  // Called while each report's "user" section is open; what it writes becomes members of "user".
  // It runs inside the crash handler: crash-time rules apply (see FRCrashReport.h).
  FRReportWriteCallback onCrash() const { return onCrash_; }
  void setOnCrash(FRReportWriteCallback onCrash);

  bool introspectMemory() const { return introspectMemory_; }
  void setIntrospectMemory(bool introspectMemory);

  // true adds the zombie monitor to `monitoring`, false takes it out. Once it has run, the monitor
  // stays on for the rest of the process (its hooks cannot be taken out); false only keeps it
  // from being turned on.
  bool catchZombies() const { return catchZombies_; }
  void setCatchZombies(bool catchZombies);

  const std::vector<std::string>& doNotIntrospectClasses() const { return doNotIntrospectClasses_; }
  void setDoNotIntrospectClasses(std::vector<std::string> classes);

  // Reports kept: the oldest beyond it go when install opens the store, and after each non-fatal
  // user-reported exception. Set it before install to bound the reports of earlier launches.
  int32_t maxReportCount() const { return maxReportCount_; }
  void setMaxReportCount(int32_t maxReportCount);

  std::shared_ptr<FRCrashReportFilter> sink() const { return sink_; }
  void setSink(std::shared_ptr<FRCrashReportFilter> sink) { sink_ = std::move(sink); }

  bool addConsoleLogToReport() const { return addConsoleLogToReport_; }
  void setAddConsoleLogToReport(bool add);

  // At install, prints the previous launch's console log to standard output. Before install.
  bool printPreviousLog() const { return printPreviousLog_; }
  void setPrintPreviousLog(bool print);

  FRCrashDemangleLanguage demangleLanguages() const { return demangleLanguages_; }
  void setDemangleLanguages(FRCrashDemangleLanguage languages) { demangleLanguages_ = languages; }

  // ----- Statistics, read from the application state at the moment of the call -----

  double activeDurationSinceLastCrash() const;
  double backgroundDurationSinceLastCrash() const;
  int launchesSinceLastCrash() const;
  int sessionsSinceLastCrash() const;
  double activeDurationSinceLaunch() const;
  double backgroundDurationSinceLaunch() const;
  int sessionsSinceLaunch() const;
  bool crashedLastLaunch() const;

  // Number of stored reports. Reading, sending and deleting reports need install() first: the
  // store's folder is opened there. Before it they find nothing and say so in the log (a send
  // completes with an error), and no report is touched.
  int reportCount() const;
  // Every stored report that can be read, oldest first, fixed up (a dictionary each). One that
  // cannot be read is left out, with the error logged, and stays on disk.
  //
  // In a program that links the frsymbolicator library, reports read back (here, by reportWithID
  // and by the sends) also carry names from the images' full symbol tables and source lines:
  // each frame gets symbolicated_name, symbolicated_addr, source_file, source_line,
  // source_column and inlined where they are known, beside what the crash wrote (see
  // FRCrash/Recording/Symbolication/FRCrashReportSymbolicator.h). Frames of an image rebuilt
  // since the crash get none.
  fnd::Value allReports();
  // The system monitor's record as a dictionary (filled only while that monitor is enabled).
  fnd::Value systemInfo() const;

  // ----- Operations -----

  // Installs the crash core under basePath with this facade's settings; true when some monitor
  // is active. Once per process: a second call on this facade changes nothing, logs that, and
  // answers as the first did (true when some monitor is active); the install of any other facade
  // is refused with false, logged.
  bool install();
  // Whether this facade installed the crash core.
  bool isInstalled() const;

  // Sends every stored report that can be read through the sink, then applies the delete
  // behaviour to the reports sent, and calls completion (if any) with the sink's answer. Without
  // a sink nothing is sent and nothing deleted.
  void sendAllReportsWithCompletion(FRCrashFilterCompletion completion);
  // Sends the given reports through the sink and relays its completion.
  void sendReports(fnd::Value reports, FRCrashFilterCompletion onCompletion);
  void deleteAllReports();

  // Records a user-reported exception. name, reason, language and lineOfCode are texts or none;
  // stackTrace an array (or none) of the application's own frames. True when the report was
  // written (with terminateProgram the process then ends); false, with the reason logged, when
  // nothing was recorded: before install(), or with FRCrashMonitorTypeUserReported not in the
  // active monitors.
  bool reportUserException(const fnd::Value& name, const fnd::Value& reason,
                           const fnd::Value& language, const fnd::Value& lineOfCode,
                           const fnd::Value& stackTrace, bool logAllThreads, bool terminateProgram);

  // One report, decoded and fixed up; none when it cannot be read.
  fnd::Value reportWithID(int64_t reportID);
  // One report's fixed-up JSON as data; none when it cannot be read.
  fnd::Value loadCrashReportJSONWithID(int64_t reportID);
  // Sets "crash"/"diagnosis" of a report (a dictionary) to the crash doctor's sentence for it,
  // and the same member of an embedded "recrash_report"; a report no rule fits gets none.
  void doctorReport(fnd::Value report);

  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

  // A copy of data with one zero byte appended; none for none.
  static fnd::Value nullTerminated(const fnd::Value& data);

  // The object's lock: guards userInfo; installations hold it around install.
  std::recursive_mutex& lock() const { return lock_; }

 private:
  FRCrash();

  // Whether this facade's settings reach the process-wide crash core: until some facade installs
  // it, every facade's do (install then applies the installing one's whole configuration); after
  // that, only the installed one's.
  bool drivesCore() const;
  // Hands every core setting of this facade to the crash core.
  void applyConfigurationToCore();
  // Logs why the reports cannot be used now and answers false; true when they can.
  bool canUseReports(const char* refusal) const;

  // One report decoded and fixed up, before its frames are named.
  fnd::Value readReport(int64_t reportID);
  // The readable stored reports with their IDs, in store order.
  void readAllReports(std::vector<int64_t>* ids, fnd::Value* reports);

  // Tells facades apart: the installed one is remembered by it.
  uint64_t serial_;
  std::string bundleName_;
  std::string basePath_;
  fnd::Value userInfo_;
  // userInfo_ as the writer takes it (NUL-terminated JSON), or none.
  fnd::Value userInfoJSON_;
  FRCDeleteBehavior deleteBehaviorAfterSendAll_ = FRCDeleteAlways;
  FRCrashMonitorType monitoring_ = 0;
  double deadlockWatchdogInterval_ = 0;
  FRReportWriteCallback onCrash_ = nullptr;
  bool introspectMemory_ = true;
  bool catchZombies_ = false;
  std::vector<std::string> doNotIntrospectClasses_;
  int32_t maxReportCount_ = 5;
  std::shared_ptr<FRCrashReportFilter> sink_;
  bool addConsoleLogToReport_ = false;
  bool printPreviousLog_ = false;
  FRCrashDemangleLanguage demangleLanguages_ = FRCrashDemangleLanguageNone;
  mutable std::recursive_mutex lock_;
};
