#include "installer/VELInstallationManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "installer/VELAppUtils.h"
#include "installer/VELConstants.h"
#include "installer/VELErrors.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/URL.h"

namespace vel {

namespace {

// Longest name kept from the URL: with "tmp-" in front it stays below the file-name limit.
constexpr size_t kMaxNameLength = 200;

std::string safeFileName(std::string name) {
  if (name.empty() || name == "/") name = "package";
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.size() > kMaxNameLength) {
    // Cut at a UTF-8 character boundary.
    size_t cut = kMaxNameLength;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace

VELInstallationManager::VELInstallationManager(std::shared_ptr<const VELFeedData> feedData)
    : feedData_(std::move(feedData)) {}

VELInstallationManager::~VELInstallationManager() {
  removePackageDirectory();
}

std::string VELInstallationManager::packageDirectory() const {
  std::lock_guard<std::mutex> lock(directoryMutex_);
  if (packageDirectory_.empty()) {
    // A folder of its own that only this user can enter (mkdtemp makes it 0700 under a name
    // nobody can guess), so nobody else can place, swap or read the package.
    std::string pattern = fnd::NSTemporaryDirectory() + "quave-installer-XXXXXX";
    if (mkdtemp(pattern.data())) {
      packageDirectory_ = pattern;
    } else {
      fnd::consoleLog("Could not create a folder for the package in %@: %@",
                      fnd::NSTemporaryDirectory(), std::string(strerror(errno)));
    }
  }
  return packageDirectory_;
}

void VELInstallationManager::removePackageDirectory() const {
  std::lock_guard<std::mutex> lock(directoryMutex_);
  if (packageDirectory_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(packageDirectory_, ec);
  packageDirectory_.clear();
}

std::shared_ptr<VELInstallationManager> VELInstallationManager::initWithFeedData(
    std::shared_ptr<const VELFeedData> feedData) {
  std::shared_ptr<VELInstallationManager> manager(new VELInstallationManager(std::move(feedData)));
  auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
  config.setAdditionalCABundlePath(VELConstants::extraCABundlePath());
  manager->backgroundSession_ = fnd::URLSession::sessionWithConfiguration(config, manager);
  return manager;
}

std::string VELInstallationManager::getInstallerPath() const {
  std::string component;
  if (feedData_->pkgUrl()) {
    if (auto url = fnd::URL::URLWithString(*feedData_->pkgUrl())) {
      component = url->lastPathComponent();
    } else {
      const std::string& text = *feedData_->pkgUrl();
      std::string noQuery = text.substr(0, text.find_first_of("?#"));
      size_t slash = noQuery.find_last_of('/');
      component = slash == std::string::npos ? noQuery : noQuery.substr(slash + 1);
    }
  }
  std::string directory = packageDirectory();
  std::string path =
      directory.empty() ? std::string() : directory + "/tmp-" + safeFileName(component);
  fnd::consoleLog("path:%@", path);
  return path;
}

void VELInstallationManager::removeInstallerIfExists() const {
  std::string path = getInstallerPath();
  auto& fm = fnd::FileManager::defaultManager();
  if (!path.empty() && fm.fileExistsAtPath(path)) fm.removeItemAtPath(path);
}

void VELInstallationManager::startDownloadWithCompletion(DownloadCompletion completion,
                                                         ProgressBlock progress) {
  removeInstallerIfExists();
  downloadCompletion_ = std::move(completion);
  progressBlock_ = std::move(progress);
  if (getInstallerPath().empty()) {
    reportCompletionWithURL(
        std::nullopt, fnd::Error::withDescription(
                          kVELInstallerErrorDomain, VELErrorPackageSave,
                          fnd::format("The package could not be saved: no folder could be made "
                                      "for it in %@.",
                                      fnd::NSTemporaryDirectory())));
    return;
  }
  fnd::consoleLog("Start download: %@", feedData_->pkgUrl() ? *feedData_->pkgUrl() : "(null)");

  std::optional<fnd::URL> url;
  if (feedData_->pkgUrl()) url = fnd::URL::URLWithString(*feedData_->pkgUrl());
  if (!url || url->scheme() != "https" || url->host().empty()) {
    // The package is code the user will run: it comes over verified HTTPS or not at all.
    reportCompletionWithURL(
        std::nullopt, fnd::Error::withDescription(
                          kVELInstallerErrorDomain, VELErrorPackageURL,
                          fnd::format("The package address \"%@\" is not an HTTPS URL.",
                                      feedData_->pkgUrl() ? *feedData_->pkgUrl() : std::string())));
    return;
  }
  downloadTask_ = backgroundSession_->downloadTaskWithURL(*url);
  downloadTask_->resume();
}

void VELInstallationManager::URLSessionDownloadTaskDidWriteData(fnd::URLSession&,
                                                                fnd::URLSessionDownloadTask&,
                                                                int64_t, int64_t totalBytesWritten,
                                                                int64_t totalBytesExpectedToWrite) {
  // Without an announced length there is no percentage to give: -1 says "unknown".
  double progress = totalBytesExpectedToWrite > 0
                        ? static_cast<double>(totalBytesWritten) /
                              static_cast<double>(totalBytesExpectedToWrite) * 100.0
                        : -1.0;
  auto self = shared_from_this();
  fnd::DispatchQueue::main().async([self, progress] {
    if (self->progressBlock_) self->progressBlock_(progress);
  });
}

void VELInstallationManager::URLSessionDownloadTaskDidFinishDownloadingToURL(
    fnd::URLSession&, fnd::URLSessionDownloadTask& task, const fnd::URL& location) {
  auto response = task.response();
  if (response && response->isHTTP() &&
      (response->statusCode() < 200 || response->statusCode() > 299)) {
    // An error page is not a package: nothing reaches the package installer.
    reportCompletionWithURL(
        std::nullopt,
        fnd::Error::withDescription(
            kVELInstallerErrorDomain, VELErrorPackageHTTPStatus,
            fnd::format("The package could not be downloaded: the server answered with HTTP "
                        "status %d.",
                        response->statusCode())));
    return;
  }
  std::string path = getInstallerPath();
  auto& fm = fnd::FileManager::defaultManager();
  if (fm.fileExistsAtPath(path)) fm.removeItemAtPath(path);
  fnd::OptionalError moveError;
  if (!fm.moveItemAtPath(location.path(), path, &moveError)) {
    reportCompletionWithURL(
        std::nullopt,
        fnd::Error::withDescription(
            kVELInstallerErrorDomain, VELErrorPackageSave,
            fnd::format("The downloaded package could not be saved as %@: %@", path,
                        moveError ? moveError->localizedDescription() : std::string("unknown"))));
    return;
  }
  reportCompletionWithURL(path, std::nullopt);
}

void VELInstallationManager::URLSessionTaskDidCompleteWithError(fnd::URLSession&,
                                                                fnd::URLSessionTask&,
                                                                const fnd::OptionalError& error) {
  if (!error) return;  // the finished call has reported already
  reportCompletionWithURL(std::nullopt,
                          error->domain() == fnd::kURLErrorDomain
                              ? withContext("The package could not be downloaded.", *error)
                              : *error);
  fnd::consoleLog("pkg failed with error %@", error);
}

void VELInstallationManager::URLSessionDidBecomeInvalidWithError(fnd::URLSession&,
                                                                 const fnd::OptionalError& error) {
  fnd::consoleLog("Failed with error: %@", error);
  // After an outcome this finds no completion and does nothing. Before one, the download has
  // ended without a package, which must not read as success.
  reportCompletionWithURL(std::nullopt,
                          error ? error
                                : fnd::OptionalError(fnd::Error::withDescription(
                                      kVELInstallerErrorDomain, VELErrorDownloadEnded,
                                      "The package download ended before the package arrived.")));
}

void VELInstallationManager::reportCompletionWithURL(const std::optional<std::string>& path,
                                                     const fnd::OptionalError& error) {
  auto self = shared_from_this();
  fnd::DispatchQueue::main().async([self, path, error] {
    if (!self->downloadCompletion_) return;
    // A failed download leaves nothing behind.
    if (error) self->removePackageDirectory();
    DownloadCompletion completion = std::move(self->downloadCompletion_);
    self->downloadCompletion_ = nullptr;
    completion(path, error);
    self->backgroundSession_->invalidateAndCancel();
  });
}

void VELInstallationManager::startInstallWithCompletion(InstallCompletion completion) {
  installCompletion_ = std::move(completion);
  playersAtInstall_ = VELAppUtils::checkandCloseApplicationWithBundleID(
      feedData_->bundleId().value_or(""), feedData_->product().value_or(""));
  runInstaller();
}

std::vector<std::string> VELInstallationManager::installerArguments() const {
  return {VELConstants::packageInstallerPath(),
          "-dumplog",
          "-verbose",
          "-pkg",
          getInstallerPath(),
          "-target",
          "CurrentUserHomeDirectory"};
}

namespace {

// The package installer's reason as a sentence of the alert: its program-name prefix dropped,
// a capital first letter and a full stop.
std::string reasonSentence(std::string line) {
  for (const char* prefix : {"installer: ", "pkg_installer: "}) {
    if (line.rfind(prefix, 0) == 0) line.erase(0, strlen(prefix));
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) return line;
  if (line[0] >= 'a' && line[0] <= 'z') line[0] = char(line[0] - 'a' + 'A');
  char last = line.back();
  if (last != '.' && last != '!' && last != '?') line += '.';
  return line;
}

}  // namespace

int VELInstallationManager::runShellWithArgs(const std::vector<std::string>& args,
                                             std::string* failureReason) {
  fnd::Task task;
  task.setLaunchPath("/usr/bin/env");
  task.setArguments(args);
  // Its standard error still reaches ours (the log); its last line also tells the user why.
  task.setCapturesStandardError(failureReason != nullptr);
  if (auto error = task.launch()) {
    fnd::consoleLog("Could not start /usr/bin/env: %@", error);
  }
  task.waitUntilExit();
  int status = task.terminationStatus();
  if (failureReason && status != 0) {
    if (task.launchError()) {
      *failureReason = "The package installer could not be started.";
    } else if (task.terminationReason() == fnd::TaskTerminationReason::UncaughtSignal) {
      *failureReason = fnd::format("The package installer was stopped by signal %d.", status);
    } else {
      *failureReason = reasonSentence(task.lastStandardErrorLine());
      if (failureReason->empty()) {
        *failureReason = fnd::format("The package installer ended with status %d.", status);
      }
    }
  }
  // A child killed by a signal reports the signal number: never 0, so never success.
  return status;
}

void VELInstallationManager::runInstaller() {
  auto self = shared_from_this();
  fnd::DispatchQueue::global(fnd::QueuePriority::Background).async([self] {
    // Copies asked to quit get a bounded time to end before their files are replaced.
    VELAppUtils::waitForApplicationsToQuit(self->playersAtInstall_, VELAppUtils::kQuitWaitSeconds);
    std::string reason;
    int status = runShellWithArgs(self->installerArguments(), &reason);
    // The package has served its purpose either way; its private folder goes with it.
    self->removePackageDirectory();
    if (status != 0) {
      // The one install error, its description followed by why (trying again may not help).
      self->reportInstallCompletionWithError(
          fnd::Error::withDescription(kVELInstallErrorDomain, kVELInstallErrorCode,
                                      std::string(kVELInstallErrorDescription) + " " + reason));
      return;
    }
    self->reportInstallCompletionWithError(std::nullopt);
  });
}

void VELInstallationManager::reportInstallCompletionWithError(const fnd::OptionalError& error) {
  auto self = shared_from_this();
  fnd::DispatchQueue::main().async([self, error] {
    if (!self->installCompletion_) return;
    InstallCompletion completion = std::move(self->installCompletion_);
    self->installCompletion_ = nullptr;
    completion(error);
  });
}

}  // namespace vel
