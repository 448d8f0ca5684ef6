// The crash facade. See FRCrash.h.
#include "FRCrash/Recording/FRCrash.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "FRCrash/Recording/FRCrashC.h"
#include "FRCrash/Recording/FRCrashDoctor.h"
#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"

namespace {

// The monitor mask init() hands to setMonitoring as the starting configuration.
constexpr FRCrashMonitorType kDefaultMonitors = 0xEF;

// The caches directory's crash folder for a bundle, or "" (logged) when there is no caches
// directory. The bundle's name is made a safe folder name first.
std::string defaultBasePath(const std::string& bundleName) {
  // Only the first user-domain caches directory is used.
  std::vector<std::string> directories = fnd::NSSearchPathForDirectoriesInDomains(
      fnd::SearchPathDirectory::CachesDirectory, fnd::SearchPathDomainMask::UserDomainMask, true);
  if (directories.empty() || directories[0].empty()) {
    FRLOG_ERROR("Could not locate cache directory path.");
    return "";
  }
  // A bundle named "MyApp" gives "<caches>/FRCrash/MyApp"; setBundleName compares against this
  // same value to decide whether the folder follows a rename.
  return directories[0] + "/FRCrash/" + FRCrash::folderNameForBundleName(bundleName);
}

// Dereferences the core's app-state record without a null check; the statistics getters read their
// fields from it on each call.
const FRCrash_AppState& appState() {
  return *frcrashstate_currentState();
}

// Serials start at 1 so that 0 in g_installedFacade can mean no facade has installed the core.
std::atomic<uint64_t> g_nextSerial{1};
// The facade that installed the crash core (its serial number), 0 before any did.
std::atomic<uint64_t> g_installedFacade{0};

}  // namespace

// "", "." and ".." would name the folder itself or its parent, so they become "Unknown"; any other
// name is copied and made safe in place through the copy's buffer.
std::string FRCrash::folderNameForBundleName(const std::string& bundleName) {
  if (bundleName.empty() || bundleName == "." || bundleName == "..") return "Unknown";
  std::string name = bundleName;
  frcrs_makeFileNameSafe(name.data());
  return name;
}

// Each facade takes the next serial atomically, so no two facades share one.
FRCrash::FRCrash() : serial_(g_nextSerial.fetch_add(1)) {}

// init runs once per process; when it fails, every later call returns the same nullptr.
std::shared_ptr<FRCrash> FRCrash::sharedInstance() {
  static fnd::OnceGate gate;
  static std::shared_ptr<FRCrash> instance;
  fnd::runOnce(gate, [] { instance = init(); });
  return instance;
}

std::shared_ptr<FRCrash> FRCrash::init() {
  frlog_applyEnvironmentLogLevel();
  std::shared_ptr<FRCrash> crash(new FRCrash());
  fnd::Value name = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(fnd::kCFBundleNameKey);
  // A missing, non-string or empty bundle name falls back to "Unknown".
  crash->bundleName_ = name.isString() && !name.string().empty() ? name.string() : "Unknown";
  crash->basePath_ = defaultBasePath(crash->bundleName_);
  // Without a base path there is nowhere to keep reports, so no facade is created at all.
  if (crash->basePath_.empty()) {
    FRLOG_ERROR("Failed to initialize crash handler. Crash reporting disabled.");
    return nullptr;
  }
  // The defaults go through the setters, so while no facade is installed they also reach the core;
  // because setCatchZombies runs before setMonitoring, the mask ends as whatever
  // setMonitoring(kDefaultMonitors) leaves.
  crash->setDeleteBehaviorAfterSendAll(FRCDeleteAlways);
  crash->setIntrospectMemory(true);
  crash->setCatchZombies(false);
  crash->setMaxReportCount(5);
  crash->setMonitoring(kDefaultMonitors);
  return crash;
}

// ----- Configuration -----

bool FRCrash::drivesCore() const {
  // True before any facade installed the core and for the installed one: only these push settings
  // into the core, while any other facade just keeps them for its own install().
  uint64_t installed = g_installedFacade.load();
  return installed == 0 || installed == serial_;
}

bool FRCrash::isInstalled() const {
  return g_installedFacade.load() == serial_;
}

void FRCrash::setBundleName(std::string bundleName) {
  // Once installed the store's folder is fixed, so the rename is refused and the facade keeps its
  // old name and path.
  if (isInstalled()) {
    FRLOG_ERROR(
        "setBundleName(\"%s\") refused: set the bundle name before install(); the reports stay "
        "under %s",
        bundleName.c_str(), basePath_.c_str());
    return;
  }
  // The default folder follows the name; a folder set by the program stays.
  if (basePath_ == defaultBasePath(bundleName_)) basePath_ = defaultBasePath(bundleName);
  bundleName_ = std::move(bundleName);
}

void FRCrash::setBasePath(std::string basePath) {
  if (isInstalled()) {
    FRLOG_ERROR(
        "setBasePath(\"%s\") refused: set the base path before install(); the reports "
        "stay under %s",
        basePath.c_str(), basePath_.c_str());
    return;
  }
  basePath_ = std::move(basePath);
}

void FRCrash::setLogLevel(FRLogLevel level) {
  // The user's choice, made in the environment, stands over the program's.
  int fromEnvironment = frlog_environmentLogLevel();
  // A negative value from the environment means none was given. Example: the environment gives 3
  // and the program asks for 1, so 3 is applied.
  frlog_setLogLevel(fromEnvironment >= 0 ? fromEnvironment : level);
}

FRLogLevel FRCrash::logLevel() {
  return FRLogLevel(frlog_logLevel());
}

fnd::Value FRCrash::userInfo() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return userInfo_;
}

void FRCrash::setUserInfo(fnd::Value userInfo) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // json stays none when userInfo is none, which clears the core's user info by passing nullptr.
  fnd::Value json;
  if (!userInfo.isNone()) {
    fnd::OptionalError error;
    // The writer opens "user" with the members of this object: only a dictionary can give them.
    if (!userInfo.isDictionary()) {
      error =
          fnd::Error::withDescription(FRJSONCodecErrorDomain, 0, "User info must be a dictionary");
    } else {
      json = FRJSONCodec::encode(userInfo, FRJSONEncodeOptionSorted, &error);
    }
    // On failure nothing changes: userInfo_, userInfoJSON_ and the core keep the previous value.
    if (json.isNone() || error) {
      FRLOGOBJ_ERROR("Could not serialize user info: %@", error);
      return;
    }
  }
  userInfo_ = std::move(userInfo);
  // The member keeps the zero-terminated bytes whose address is handed to the core below, until
  // the next successful call replaces them.
  userInfoJSON_ = nullTerminated(json);
  if (drivesCore()) {
    frcrash_setUserInfoJSON(userInfoJSON_.isNone()
                                ? nullptr
                                : reinterpret_cast<const char*>(userInfoJSON_.bytes().data()));
  }
}

void FRCrash::setMonitoring(FRCrashMonitorType monitoring) {
  // The core's answer is stored because it may differ from the mask asked for; a facade that does
  // not drive the core keeps the request as given.
  monitoring_ = drivesCore() ? frcrash_setMonitoring(monitoring) : monitoring;
}

void FRCrash::setDeadlockWatchdogInterval(double seconds) {
  deadlockWatchdogInterval_ = seconds;
  if (drivesCore()) frcrash_setDeadlockWatchdogInterval(seconds);
}

void FRCrash::setOnCrash(FRReportWriteCallback onCrash) {
  onCrash_ = onCrash;
  if (drivesCore()) frcrash_setCrashNotifyCallback(onCrash);
}

void FRCrash::setIntrospectMemory(bool introspectMemory) {
  introspectMemory_ = introspectMemory;
  if (drivesCore()) frcrash_setIntrospectMemory(introspectMemory);
}

void FRCrash::setCatchZombies(bool catchZombies) {
  catchZombies_ = catchZombies;
  // Zombie catching is one bit of the monitor mask: it is set or cleared on the current mask and
  // applied through setMonitoring, so monitoring_ reflects it.
  setMonitoring(catchZombies ? (monitoring_ | FRCrashMonitorTypeZombie)
                             : (monitoring_ & ~FRCrashMonitorType(FRCrashMonitorTypeZombie)));
}

void FRCrash::setDoNotIntrospectClasses(std::vector<std::string> classes) {
  doNotIntrospectClasses_ = std::move(classes);
  if (!drivesCore()) return;
  std::vector<const char*> names;
  names.reserve(doNotIntrospectClasses_.size());
  for (const std::string& name : doNotIntrospectClasses_) names.push_back(name.c_str());
  // The pointers refer into the member strings, not the moved-from parameter; an empty list is
  // passed as nullptr with a count of 0.
  frcrash_setDoNotIntrospectClasses(names.empty() ? nullptr : names.data(), int(names.size()));
}

void FRCrash::setMaxReportCount(int32_t maxReportCount) {
  maxReportCount_ = maxReportCount;
  if (drivesCore()) frcrash_setMaxReportCount(maxReportCount);
}

void FRCrash::setAddConsoleLogToReport(bool add) {
  addConsoleLogToReport_ = add;
  if (drivesCore()) frcrash_setAddConsoleLogToReport(add);
}

void FRCrash::setPrintPreviousLog(bool print) {
  printPreviousLog_ = print;
  if (drivesCore()) frcrash_setPrintPreviousLog(print);
}

// Replays every stored setting through its setter; install() calls it while no facade is
// installed, so drivesCore() is true and each one reaches the core. Monitoring is applied last.
void FRCrash::applyConfigurationToCore() {
  setUserInfo(userInfo_);
  setDeadlockWatchdogInterval(deadlockWatchdogInterval_);
  setOnCrash(onCrash_);
  setIntrospectMemory(introspectMemory_);
  setDoNotIntrospectClasses(doNotIntrospectClasses_);
  setMaxReportCount(maxReportCount_);
  setAddConsoleLogToReport(addConsoleLogToReport_);
  setPrintPreviousLog(printPreviousLog_);
  setMonitoring(monitoring_);
}

// ----- Statistics -----

double FRCrash::activeDurationSinceLastCrash() const {
  return appState().activeDurationSinceLastCrash;
}
double FRCrash::backgroundDurationSinceLastCrash() const {
  return appState().backgroundDurationSinceLastCrash;
}
int FRCrash::launchesSinceLastCrash() const {
  return appState().launchesSinceLastCrash;
}
int FRCrash::sessionsSinceLastCrash() const {
  return appState().sessionsSinceLastCrash;
}
double FRCrash::activeDurationSinceLaunch() const {
  return appState().activeDurationSinceLaunch;
}
double FRCrash::backgroundDurationSinceLaunch() const {
  return appState().backgroundDurationSinceLaunch;
}
int FRCrash::sessionsSinceLaunch() const {
  return appState().sessionsSinceLaunch;
}
bool FRCrash::crashedLastLaunch() const {
  return appState().crashedLastLaunch;
}

bool FRCrash::canUseReports(const char* refusal) const {
  // The store check comes first, so while the core has no store even a second facade gets the "not
  // installed" message.
  if (!frcrash_hasReportStore()) {
    FRLOG_ERROR("%s: crash reporting is not installed; call install() first", refusal);
    return false;
  }
  if (!drivesCore()) {
    FRLOG_ERROR("%s: this FRCrash object is not the installed one (use FRCrash::sharedInstance())",
                refusal);
    return false;
  }
  return true;
}

int FRCrash::reportCount() const {
  if (!canUseReports("No reports counted")) return 0;
  return frcrash_getReportCount();
}

// Programs that link the read-time symbolicator (the frsymbolicator library) name the frames of
// the reports they read; others hand them on as the crash named them.
extern "C" __attribute__((weak)) void frcrash_symbolicateReports(fnd::Value* reports);

namespace {

// The weak symbol's address is null when no symbolicator is linked, and the call is then skipped.
void symbolicate(fnd::Value* reports) {
  if (frcrash_symbolicateReports != nullptr) frcrash_symbolicateReports(reports);
}

}  // namespace

// Callers check canUseReports; this does not. The count only sizes the buffer: the number of IDs
// actually returned shrinks it, and a report that cannot be read is left out of both outputs, so
// ids and reports grow together. A count of zero or less leaves an empty array.
void FRCrash::readAllReports(std::vector<int64_t>* ids, fnd::Value* reports) {
  *reports = fnd::Value::array();
  int count = frcrash_getReportCount();
  if (count <= 0) {
    return;
  }
  std::vector<int64_t> storedIDs((size_t)count);
  storedIDs.resize((size_t)frcrash_getReportIDs(storedIDs.data(), count));
  for (int64_t id : storedIDs) {
    fnd::Value report = readReport(id);
    if (!report.isNone()) {
      ids->push_back(id);
      reports->append(report);
    }
  }
  // One symbolicator for all of them: the images they share are opened once.
  symbolicate(reports);
}

fnd::Value FRCrash::allReports() {
  if (!canUseReports("No reports read")) return fnd::Value::array();
  std::vector<int64_t> ids;
  fnd::Value reports;
  readAllReports(&ids, &reports);
  return reports;
}

fnd::Value FRCrash::systemInfo() const {
  // Zeroed first, so when the system monitor fills nothing the text fields are null and skipped
  // and the numbers read 0.
  FRCrash_MonitorContext context;
  memset(&context, 0, sizeof(context));
  FRCrashMonitorAPI* api = frcm_system_getAPI();
  if (api != nullptr && api->addContextualInfoToEvent != nullptr) {
    api->addContextualInfoToEvent(&context);
  }
  const auto& s = context.System;
  fnd::Value info = fnd::Value::dictionary();
  // Texts appear only when present; the numbers always.
  auto text = [&info](const char* key, const char* value) {
    if (value != nullptr) info.set(key, fnd::Value(value));
  };
  text("systemName", s.systemName);
  text("systemVersion", s.systemVersion);
  text("machine", s.machine);
  text("model", s.model);
  text("kernelVersion", s.kernelVersion);
  text("osVersion", s.osVersion);
  info.set("isJailbroken", fnd::Value(s.isJailbroken));
  text("bootTime", s.bootTime);
  text("appStartTime", s.appStartTime);
  text("executablePath", s.executablePath);
  text("executableName", s.executableName);
  text("bundleID", s.bundleID);
  text("bundleName", s.bundleName);
  text("bundleVersion", s.bundleVersion);
  text("bundleShortVersion", s.bundleShortVersion);
  text("appID", s.appID);
  text("cpuArchitecture", s.cpuArchitecture);
  info.set("cpuType", fnd::Value(int(s.cpuType)));
  info.set("cpuSubType", fnd::Value(int(s.cpuSubType)));
  info.set("binaryCPUType", fnd::Value(int(s.binaryCPUType)));
  info.set("binaryCPUSubType", fnd::Value(int(s.binaryCPUSubType)));
  text("timezone", s.timezone);
  text("processName", s.processName);
  info.set("processID", fnd::Value(int(s.processID)));
  info.set("parentProcessID", fnd::Value(int(s.parentProcessID)));
  text("deviceAppHash", s.deviceAppHash);
  text("buildType", s.buildType);
  info.set("storageSize", fnd::Value((unsigned long long)s.storageSize));
  info.set("memorySize", fnd::Value((unsigned long long)s.memorySize));
  info.set("freeMemory", fnd::Value((unsigned long long)s.freeMemory));
  info.set("usableMemory", fnd::Value((unsigned long long)s.usableMemory));
  return info;
}

// ----- Operations -----

bool FRCrash::install() {
  // One install at a time, so that two facades cannot both become the installed one.
  static std::mutex installLock;
  std::lock_guard<std::mutex> once(installLock);
  uint64_t installed = g_installedFacade.load();
  // A second install by the installed facade changes nothing and only reports whether any monitor
  // is active.
  if (installed == serial_) {
    FRLOG_WARN("install() called again: crash reporting is already installed; nothing changed");
    return monitoring_ != 0;
  }
  if (installed != 0) {
    FRLOG_ERROR(
        "install() refused: crash reporting is already installed by another FRCrash object, and "
        "a process has one; use FRCrash::sharedInstance() (this object's settings stay its own)");
    return false;
  }
  if (frcrash_isInstalled()) {
    FRLOG_ERROR(
        "install() refused: the crash core was installed without the facade "
        "(frcrash_install); nothing changed");
    return false;
  }
  // Other facades may have changed the process-wide core since this one's settings were made:
  // what is installed is this facade's configuration, whole.
  applyConfigurationToCore();
  // (The store makes the name safe for the report files' names itself.)
  FRCrashMonitorType active = frcrash_install(bundleName_.c_str(), basePath_.c_str());
  if (!frcrash_isInstalled()) {
    // Its folders could not be made (logged): nothing is installed, and a later call may try again.
    return false;
  }
  // Marked installed only after the core confirms, so a failed install leaves g_installedFacade at
  // 0 and drivesCore() true for a retry.
  g_installedFacade.store(serial_);
  // The mask the core actually activated replaces the requested one.
  monitoring_ = active;
  if (deadlockWatchdogInterval_ > 0 && (active & FRCrashMonitorTypeMainThreadDeadlock) == 0) {
    // An interval alone watches nothing; say so rather than leave the program believing it.
    FRLOG_WARN(
        "deadlockWatchdogInterval is set but the deadlock monitor is off: add "
        "FRCrashMonitorTypeMainThreadDeadlock to monitoring to watch the main queue");
  }
  // False when no monitor could be activated, even though the core is installed.
  return monitoring_ != 0;
}

namespace {

// The stored reports (IDs beside the reports handed to the sink, in the same order) that the
// sink's answer says were delivered: all of them when the chain completed; those listed by a
// delivering sink that stopped (FRCrashReportFilter.h), found by their report IDs, each stored
// report at most once; none after any other stop.
std::vector<int64_t> deliveredReports(const std::vector<int64_t>& ids, const fnd::Value& sent,
                                      const fnd::Value& filteredReports, bool completed,
                                      const fnd::OptionalError& error) {
  if (completed) return ids;
  std::vector<int64_t> delivered;
  // Only a delivery error carries a list of delivered reports; with any other error none count as
  // delivered.
  if (!frcrash_isDeliveryError(error)) return delivered;
  std::vector<bool> taken(ids.size(), false);
  for (const fnd::Value& report : filteredReports.elements()) {
    fnd::Value reportID = report["report"]["id"];
    // A returned entry without a string report ID cannot be matched and is skipped.
    if (!reportID.isString()) continue;
    // Example: ids {7, 9}, sent reports with IDs "a" and "b", and the sink lists "b" twice: only 9
    // is returned, because taken stops the second "b" from counting again. The loop is bounded by
    // both sizes.
    for (size_t i = 0; i < ids.size() && i < sent.count(); ++i) {
      if (!taken[i] && sent.at(i)["report"]["id"] == reportID) {
        taken[i] = true;
        delivered.push_back(ids[i]);
        break;
      }
    }
  }
  return delivered;
}

}  // namespace

void FRCrash::sendAllReportsWithCompletion(FRCrashFilterCompletion completion) {
  // drivesCore() still true here means the core has no store yet; false means another facade
  // installed it.
  if (!canUseReports("Crash reports not sent")) {
    // Nothing was read, so nothing is sent and nothing deleted: the stored reports wait.
    frcrash_callCompletion(
        completion, fnd::Value::array(), false,
        fnd::Error::withDescription(
            "FRCrash", 0,
            drivesCore()
                ? "Crash reporting is not installed: call install() before sending reports."
                : "This FRCrash object is not the installed one: send through "
                  "FRCrash::sharedInstance()."));
    return;
  }
  std::vector<int64_t> ids;
  fnd::Value reports;
  readAllReports(&ids, &reports);
  FRLOG_INFO("Sending %d crash reports", int(reports.count()));
  // The callback holds a strong reference so the facade outlives the sink's answer; this needs the
  // facade to be owned by a shared_ptr, as init() makes it.
  std::shared_ptr<FRCrash> self = shared_from_this();
  // ids and reports are captured as read now, so deletion is judged against exactly what was
  // handed to the sink.
  sendReports(reports, [self, ids = std::move(ids), reports, completion = std::move(completion)](
                           fnd::Value filteredReports, bool completed, fnd::OptionalError error) {
    if (error) {
      FRLOGOBJ_ERROR("Failed to send reports: %@", error);
    }
    // Only what was handed to the sink is ever deleted: a report written meanwhile, or one that
    // could not be read, is kept. Of those, a report goes when a server stored it; the others
    // stay for a later send, whatever kept them (no sink, nobody to ask, a refusal, a failure),
    // except after a person's explicit "don't send" under FRCDeleteAlways.
    std::vector<int64_t> doomed;
    // Example under FRCDeleteAlways: completed falls through and deletes every id; not completed
    // with no error deletes every id too; not completed with an error falls through and deletes
    // only what deliveredReports finds.
    switch (self->deleteBehaviorAfterSendAll()) {
      case FRCDeleteNever:
        break;
      case FRCDeleteAlways:
        if (!completed && !error) {
          doomed = ids;
          break;
        }
        [[fallthrough]];
      case FRCDeleteOnSuccess:
        doomed = deliveredReports(ids, reports, filteredReports, completed, error);
        break;
    }
    for (int64_t id : doomed) frcrash_deleteReportWithID(id);
    if (doomed.size() < ids.size()) {
      FRLOG_INFO("Kept %d of %d crash reports for a later send", int(ids.size() - doomed.size()),
                 int(ids.size()));
    }
    // The completion gets the sink's answer after the deletions are done.
    frcrash_callCompletion(completion, std::move(filteredReports), completed, std::move(error));
  });
}

void FRCrash::sendReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) {
  // No reports completes at once as a success without asking the sink.
  if (reports.count() == 0) {
    frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
    return;
  }
  // sink_ is copied into a local shared_ptr, so the sink stays alive while it filters even if
  // sink_ is replaced.
  std::shared_ptr<FRCrashReportFilter> sink = sink_;
  if (!sink) {
    frcrash_callCompletion(
        onCompletion, reports, false,
        fnd::Error::withDescription("FRCrash", 0, "No sink set. Crash reports not sent."));
    return;
  }
  // The sink's callback is wrapped so this completion, like the others here, goes through
  // frcrash_callCompletion.
  sink->filterReports(reports, [onCompletion](fnd::Value filteredReports, bool completed,
                                              fnd::OptionalError error) {
    frcrash_callCompletion(onCompletion, std::move(filteredReports), completed, std::move(error));
  });
}

void FRCrash::deleteAllReports() {
  if (!canUseReports("No reports deleted")) return;
  frcrash_deleteAllReports();
}

bool FRCrash::reportUserException(const fnd::Value& name, const fnd::Value& reason,
                                  const fnd::Value& language, const fnd::Value& lineOfCode,
                                  const fnd::Value& stackTrace, bool logAllThreads,
                                  bool terminateProgram) {
  // Checked on the core rather than this facade, so any facade can report once the core is
  // installed, even if frcrash_install was called directly.
  if (!frcrash_isInstalled()) {
    FRLOG_ERROR(
        "Exception not recorded: crash reporting is not installed; call install() before "
        "reportUserException");
    return false;
  }
  // The user-reported monitor must be active in the core right now, whatever this facade's
  // monitoring_ holds.
  if ((frcrash_activeMonitors() & FRCrashMonitorTypeUserReported) == 0) {
    FRLOG_ERROR(
        "Exception not recorded: the user-reported exception monitor is off (add "
        "FRCrashMonitorTypeUserReported to monitoring)");
    return false;
  }
  auto cText = [](const fnd::Value& v) { return v.isString() ? v.string().c_str() : nullptr; };
  std::string stackTraceJSON;
  bool haveStackTrace = false;
  if (!stackTrace.isNone()) {
    fnd::OptionalError error;
    fnd::Value data = FRJSONCodec::encode(stackTrace, FRJSONEncodeOptionNone, &error);
    // An encoding error is logged, but any data that came back is still passed on.
    if (data.isNone() || error) {
      FRLOGOBJ_ERROR("Error encoding stack trace to JSON: %@", error);
    }
    if (!data.isNone()) {
      // The JSON bytes are copied into a std::string so that c_str() supplies the terminator the
      // core reads up to.
      stackTraceJSON.assign(data.bytes().begin(), data.bytes().end());
      haveStackTrace = true;
    }
  }
  return frcrash_reportUserException(cText(name), cText(reason), cText(language), cText(lineOfCode),
                                     haveStackTrace ? stackTraceJSON.c_str() : nullptr,
                                     logAllThreads, terminateProgram);
}

fnd::Value FRCrash::loadCrashReportJSONWithID(int64_t reportID) {
  // Null means no such report; otherwise the text is freed here after its strlen bytes, without
  // the terminator, are wrapped as data.
  char* text = frcrash_readReport(reportID);
  if (text == nullptr) {
    return fnd::Value();
  }
  fnd::Value data = fnd::Value::data(text, strlen(text));
  free(text);
  return data;
}

fnd::Value FRCrash::reportWithID(int64_t reportID) {
  if (!canUseReports("No report read")) return fnd::Value();
  fnd::Value report = readReport(reportID);
  if (!report.isNone()) symbolicate(&report);
  return report;
}

fnd::Value FRCrash::readReport(int64_t reportID) {
  fnd::Value data = loadCrashReportJSONWithID(reportID);
  if (data.isNone()) {
    return fnd::Value();
  }
  fnd::OptionalError error;
  // Nulls in arrays and objects are dropped and a partly decoded object is kept, so a truncated
  // report can still be read.
  fnd::Value report = FRJSONCodec::decode(data,
                                          FRJSONDecodeOptionIgnoreNullsInArrays |
                                              FRJSONDecodeOptionIgnoreNullsInObjects |
                                              FRJSONDecodeOptionKeepPartialObject,
                                          &error);
  // A decode error is only logged; a dictionary that came back is still used.
  if (error) {
    FRLOGOBJ_ERROR("Encountered error loading crash report %llx: %@", (unsigned long long)reportID,
                   error);
  }
  if (!report.isDictionary()) {
    FRLOG_ERROR("Could not load crash report");
    return fnd::Value();
  }
  doctorReport(report);
  return report;
}

void FRCrash::doctorReport(fnd::Value report) {
  std::shared_ptr<FRCrashDoctor> doctor = FRCrashDoctor::doctor();
  // A report whose handler crashed too: the embedded report's "crash" is given the whole
  // report's diagnosis, which is what the text of such a report prints beside it.
  for (fnd::Value holder : {report, report["recrash_report"]}) {
    fnd::Value crash = holder["crash"];
    if (!crash.isDictionary()) continue;
    // An immutable crash is replaced by a mutable copy, which can only be stored back into a
    // mutable holder; otherwise that holder gets no diagnosis.
    if (!crash.isMutable()) {
      crash = crash.mutableCopy();
      if (!holder.isMutable()) continue;
      holder.set("crash", crash);
    }
    // Both holders get the diagnosis of the whole report, not of their own contents.
    crash.set("diagnosis", doctor->diagnoseCrash(report));
  }
}

void FRCrash::applicationDidBecomeActive() {
  // Active and foreground are separate states in the core: becoming active and entering the
  // foreground send different notifications.
  frcrash_notifyAppActive(true);
}
void FRCrash::applicationWillResignActive() {
  frcrash_notifyAppActive(false);
}
void FRCrash::applicationDidEnterBackground() {
  frcrash_notifyAppInForeground(false);
}
void FRCrash::applicationWillEnterForeground() {
  frcrash_notifyAppInForeground(true);
}
void FRCrash::applicationWillTerminate() {
  frcrash_notifyAppTerminate();
}

// Appends one zero byte so the data can be read as a C string; none stays none, which setUserInfo
// turns into nullptr.
fnd::Value FRCrash::nullTerminated(const fnd::Value& data) {
  if (data.isNone()) {
    return fnd::Value();
  }
  fnd::Bytes bytes = data.bytes();
  bytes.push_back(0);
  return fnd::Value::data(std::move(bytes));
}
