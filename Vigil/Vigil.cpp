/*
 * Sets up crash reporting once per process, keeps breadcrumbs as numbered JSON files for the
 * crash-time handler to collect, and sends stored reports. All static calls share one ClientState
 * behind its mutex. installWithDsn publishes the installation, prepares the breadcrumb folder,
 * then sets userInfo to a dictionary and breadcrumbsReady to true, which is what allows
 * breadcrumbs and crash user info to be recorded. Each send is counted in pendingSends until its
 * completion arrives, so waitForPendingSends can block until stored reports have been answered or
 * a deadline passes.
 */
#include "Vigil/Vigil.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/CrashTime/VigilBreadcrumbsCrashTime.h"
#include "Vigil/VigilRequest.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

using fnd::Value;

namespace {

// Process-wide state read and written by every static Vigil call.
struct ClientState {
  std::mutex lock;  // guards the members below (not the breadcrumb count: see the installation)
  std::shared_ptr<FRCrashInstallationVigil> installation;
  Value userInfo;
  std::string caBundle;
  FRCrashFilterCompletion sendObserver;
  bool breadcrumbsReady = false;
  int pendingSends = 0;  // sends of stored reports whose completion has not come yet
  std::condition_variable sendFinished;
};

ClientState& state() {
  // Allocated once and never deleted, so it is never destroyed, and calls made while static
  // objects are being torn down still find a live object.
  static ClientState* s = new ClientState();
  return *s;
}

// "yyyy-MM-dd HH:mm:ss.SSS ZZZ" in the local time zone.
std::string breadcrumbTimestamp() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char date[32], zone[8];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  // With tv_usec 250123 the millisecond part is 250, padded to three digits as ".250"; %z gives
  // the offset, such as "+0100".
  snprintf(text, sizeof text, "%s.%03d %s", date, int(now.tv_usec / 1000), zone);
  return text;
}

// Writes the bytes to a temporary file beside path, then renames it over path, so that a crash
// never reads a half-written breadcrumb.
bool writeAtomically(const std::string& path, const fnd::Bytes& bytes, fnd::OptionalError* error) {
  std::string temporary = path + ".tmp";
  // O_TRUNC clears leftovers of an earlier failed attempt at the same temporary path.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = fnd::posixError(errno, temporary);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO instead of looping for ever.
    if (n <= 0) {
      *error = fnd::posixError(n < 0 ? errno : EIO, temporary);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    done += size_t(n);
  }
  // Rename happens only after a successful close; on either failure the temporary file is removed
  // and path keeps its previous contents.
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = fnd::posixError(errno, path);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// An absent text becomes a none value rather than an empty string.
Value textOrNone(const Vigil::OptionalText& text) {
  return text ? Value(*text) : Value();
}

}  // namespace

void Vigil::installWithDsn(const OptionalText& dsn) {
  // Once per process, but a call whose DSN is refused does not count: the DSN is checked before
  // anything is built, so that call leaves nothing behind and a later call builds the one
  // installation. Concurrent callers wait for the first to finish.
  static std::mutex installLock;
  static bool done = false;
  std::lock_guard<std::mutex> once(installLock);
  if (done) return;
  std::string validDsn = VigilRequest::cleanupDSN(dsn);
  // Marked done before the breadcrumb setup, so a failure at the next steps still uses up the one
  // installation and later calls return early.
  done = true;
  auto installation = std::make_shared<FRCrashInstallationVigil>();
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // Published before breadcrumb setup, so installation() returns it even if setup fails;
    // breadcrumbs still wait for breadcrumbsReady.
    state().installation = installation;
  }
  if (!initializeBreadcrumbs()) {
    fnd::consoleLog("Vigil: Error initializing breadcrumbs. Crash logging disabled.");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // Only from here on does addCrashUserInfoWithKey store anything.
    state().userInfo = Value::dictionary();
  }
  installation->setDsn(validDsn);
  // The CA bundle path is read once here, so setAdditionalCABundlePath must come before
  // installation to apply.
  installation->setAdditionalCABundlePath(state().caBundle);
  installation->setOnCrash(vigilbc_writeBreadcrumbs);
  installation->install();
  // A report is deleted only once the server has answered it; one whose send failed (server
  // down, 5xx) stays for the next start.
  if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) {
    crash->setDeleteBehaviorAfterSendAll(FRCDeleteOnSuccess);
  }
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().breadcrumbsReady = true;
  }
  // Sends reports left over from earlier runs.
  sendQueuedEvents();
}

bool Vigil::installWithDsn(const OptionalText& dsn, fnd::OptionalError* error) {
  fnd::OptionalError answer;
  try {
    installWithDsn(dsn);
  } catch (const VigilInvalidArgumentException& refusal) {
    answer = fnd::Error::withDescription("Vigil", 0, refusal.what());
  }
  // A call that threw nothing can still have failed: breadcrumb setup may have stopped an earlier
  // or this call, and that is seen only in breadcrumbsReady and the crash reporter's state. A
  // repeat call after a successful install reports success.
  if (!answer) {
    bool ready = false;
    {
      std::lock_guard<std::mutex> guard(state().lock);
      ready = state().breadcrumbsReady;
    }
    std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
    if (!ready || !crash || !crash->isInstalled()) {
      answer = fnd::Error::withDescription(
          "Vigil", 0, "Crash reporting could not be set up; the log says why.");
    }
  }
  if (error != nullptr) *error = answer;
  return !answer;
}

bool Vigil::initializeBreadcrumbs() {
  Value bundleName = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(fnd::kCFBundleNameKey);
  std::vector<std::string> caches = fnd::NSSearchPathForDirectoriesInDomains(
      fnd::SearchPathDirectory::CachesDirectory, fnd::SearchPathDomainMask::UserDomainMask, true);
  if (caches.empty() || caches.front().empty()) {
    fnd::consoleLog("Vigil: Could not locate cache directory path.");
    return false;
  }
  // The bundle name is made one safe folder name as the crash folder's is ("/" and control
  // characters become "-", "Unknown" for an empty name, "." or ".."), so no name leads elsewhere.
  std::string directory =
      caches.front() + "/Breadcrumbs/" + FRCrash::folderNameForBundleName(bundleName.string());
  if (directory.empty()) {
    fnd::consoleLog("Vigil: Could not determine report files path.");
    return false;
  }
  if (!ensureDirectoryExists(directory)) return false;
  std::string basePath = directory + "/breadcrumbjsondata.";
  // Fails when the base path is too long for the crash-time buffer.
  if (!vigilbc_setBasePath(basePath.c_str())) {
    fnd::consoleLog("Vigil: Breadcrumb path %@ is too long.", basePath);
    return false;
  }
  return true;
}

bool Vigil::ensureDirectoryExists(const std::string& path) {
  fnd::FileManager& files = fnd::FileManager::defaultManager();
  if (files.fileExistsAtPath(path)) return true;
  fnd::OptionalError error;
  if (!files.createDirectoryAtPath(path, true, &error)) {
    fnd::consoleLog("Vigil: Could not create directory %@: %@.", path, error);
    return false;
  }
  return true;
}

void Vigil::addBreadcrumbOfCategory(const OptionalText& category, const OptionalText& level,
                                    const OptionalText& message, const Value& data) {
  std::shared_ptr<FRCrashInstallationVigil> installation;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // No installation is taken until install finished, so early breadcrumbs are logged and
    // dropped.
    if (state().breadcrumbsReady) installation = state().installation;
  }
  if (!installation) {
    fnd::consoleLog("Vigil: Breadcrumb not written: crash reporting is not installed.");
    return;
  }
  Value breadcrumb = Value::dictionary();
  breadcrumb.set("timestamp", Value(breadcrumbTimestamp()));
  // A missing category becomes "unknown"; a missing level or message stays none.
  breadcrumb.set("category", Value(category.value_or("unknown")));
  breadcrumb.set("level", textOrNone(level));
  breadcrumb.set("data", data);
  breadcrumb.set("message", textOrNone(message));

  fnd::OptionalError error;
  Value json = FRJSONCodec::encode(breadcrumb, FRJSONEncodeOptionNone, &error);
  if (json.isNone() || error) {
    fnd::consoleLog("Vigil: Error serializing breadcrumb: %@", error);
    return;
  }
  // The lock makes reading the count, writing the file and storing the count one step, so two
  // callers never take the same number. With count 3, file 4 is written and the count becomes 4;
  // if the write fails the count stays 3 and the next breadcrumb reuses number 4.
  std::lock_guard<std::mutex> guard(installation->breadcrumbLock());
  int32_t count = vigilbc_count();
  char path[VIGIL_BREADCRUMB_PATH_SIZE];
  // A number whose path does not fit the buffer drops the breadcrumb silently.
  if (!vigilbc_pathForNumber(count + 1, path, sizeof path)) return;
  if (!writeAtomically(path, json.bytes(), &error)) {
    fnd::consoleLog("Vigil: Error writing breadcrumb: %@", error);
    return;
  }
  vigilbc_setCount(count + 1);
}

void Vigil::logNavigationFrom(const OptionalText& from, const OptionalText& to,
                              const OptionalText& level) {
  Value data = Value::dictionary();
  data.set("to", textOrNone(to));
  data.set("from", textOrNone(from));
  addBreadcrumbOfCategory("navigation", level, std::nullopt, data);
}

void Vigil::logUIEventOfType(const OptionalText& type, const OptionalText& target,
                             const OptionalText& level) {
  Value data = Value::dictionary();
  data.set("type", textOrNone(type));
  data.set("target", textOrNone(target));
  addBreadcrumbOfCategory("ui_event", level, std::nullopt, data);
}

void Vigil::logMessage(const OptionalText& message, const OptionalText& level) {
  addBreadcrumbOfCategory("log", level, message, Value());
}

void Vigil::logDebug(const OptionalText& message) {
  logMessage(message, "debug");
}
void Vigil::logInfo(const OptionalText& message) {
  logMessage(message, "info");
}
void Vigil::logWarning(const OptionalText& message) {
  logMessage(message, "warning");
}
void Vigil::logError(const OptionalText& message) {
  logMessage(message, "error");
}
void Vigil::logFatal(const OptionalText& message) {
  logMessage(message, "fatal");
}

void Vigil::reportUserException(const Value& name, const Value& reason, const Value& platform,
                                const Value& lineOfCode, const Value& stackTrace,
                                bool terminateProgram) {
  if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) {
    crash->reportUserException(name, reason, platform, lineOfCode, stackTrace, false,
                               terminateProgram);
  }
  // Reports, including this one, are sent straight away.
  sendQueuedEvents();
}

void Vigil::sendQueuedEvents() {
  std::shared_ptr<FRCrashInstallationVigil> installation = Vigil::installation();
  FRCrashFilterCompletion observer;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // The observer is captured now; a later setSendObserver does not change this send.
    observer = state().sendObserver;
  }
  auto report = [observer](Value reports, bool completed, fnd::OptionalError error) {
    if (completed) {
      fnd::consoleLog("Vigil: %lu reports sent", (unsigned long)reports.count());
    } else {
      fnd::consoleLog("Vigil: Failed to send reports: %@", error);
    }
    frcrash_callCompletion(observer, std::move(reports), completed, std::move(error));
  };
  // Without an installation the observer still hears of the failure, and nothing is counted as
  // pending.
  if (!installation) {
    report(Value(), false,
           fnd::Error::withDescription("Vigil", 0,
                                       "Crash reporting is not installed: reports not sent."));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // Counted before sending so a waiter that starts afterwards sees the send.
    state().pendingSends++;
  }
  // Shared by every call of the completion so the counter drops only once.
  auto counted = std::make_shared<std::atomic<bool>>(false);
  installation->sendAllReportsWithCompletion(
      [report, counted](Value reports, bool completed, fnd::OptionalError error) {
        report(std::move(reports), completed, std::move(error));
        if (counted->exchange(true)) return;  // a completion that came twice counts once
        {
          std::lock_guard<std::mutex> guard(state().lock);
          state().pendingSends--;
        }
        // Wakes both kinds of waiter: threads on the condition variable and a main thread spinning
        // its run loop.
        state().sendFinished.notify_all();
        fnd::RunLoop::wakeUp();
      });
}

bool Vigil::waitForPendingSends(double timeoutSeconds) {
  // Up to a year: "for ever" stays a finite deadline.
  double seconds = std::isnan(timeoutSeconds) ? 0 : std::clamp(timeoutSeconds, 0.0, 3.2e7);
  auto nonePending = [] {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().pendingSends == 0;
  };
  // On the main thread the run loop keeps turning instead of the thread blocking, so work queued
  // on it still runs while waiting; the result tells whether none are pending.
  if (fnd::DispatchQueue::main().isCurrent()) return fnd::RunLoop::runUntil(nonePending, seconds);
  std::unique_lock<std::mutex> lock(state().lock);
  // Returns false when the deadline passes with sends still pending.
  return state().sendFinished.wait_for(lock, std::chrono::duration<double>(seconds),
                                       [] { return state().pendingSends == 0; });
}

void Vigil::addCrashUserInfoWithKey(const std::string& key, const Value& value) {
  Value info;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // Before installation userInfo is none and the value is dropped.
    if (state().userInfo.isNone()) return;
    state().userInfo.set(key, value);
    // A copy goes to the crash reporter outside the lock, so later changes do not alter what it
    // holds.
    info = state().userInfo.copy();
  }
  if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) crash->setUserInfo(info);
}

void Vigil::setCrashUserID(const OptionalText& userID, const OptionalText& name,
                           const OptionalText& email, const Value& extra) {
  // A dictionary extra is copied so the caller's is untouched; any other extra is ignored. Extra
  // {"id": "a", "plan": "x"} with userID "b" gives {"id": "b", "plan": "x"}.
  Value user = extra.isDictionary() ? extra.mutableCopy() : Value::dictionary();
  // An absent value is left out, which keeps a member of the same name that extra holds.
  if (userID) user.set("id", Value(*userID));
  if (name) user.set("username", Value(*name));
  if (email) user.set("email", Value(*email));
  addCrashUserInfoWithKey("vigil_user", user);
}

void Vigil::setCrashTags(const Value& tags) {
  addCrashUserInfoWithKey("tags", tags);
}
void Vigil::setCrashExtra(const Value& extra) {
  addCrashUserInfoWithKey("extra", extra);
}

void Vigil::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().caBundle = std::move(path);
}

void Vigil::setSendObserver(FRCrashFilterCompletion observer) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().sendObserver = std::move(observer);
}

std::shared_ptr<FRCrashInstallationVigil> Vigil::installation() {
  std::lock_guard<std::mutex> guard(state().lock);
  // Null before installWithDsn has got past its DSN check.
  return state().installation;
}

Value Vigil::userInfo() {
  std::lock_guard<std::mutex> guard(state().lock);
  // A copy, so callers cannot change the shared dictionary without the lock.
  return state().userInfo.copy();
}
