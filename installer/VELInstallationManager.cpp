#include "installer/VELInstallationManager.h"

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
  std::string path = fnd::NSTemporaryDirectory() + "tmp-" + safeFileName(component);
  fnd::consoleLog("path:%@", path);
  return path;
}

void VELInstallationManager::removeInstallerIfExists() const {
  std::string path = getInstallerPath();
  auto& fm = fnd::FileManager::defaultManager();
  if (fm.fileExistsAtPath(path)) fm.removeItemAtPath(path);  // a failure shows at the move
}

void VELInstallationManager::startDownloadWithCompletion(DownloadCompletion completion,
                                                         ProgressBlock progress) {
  removeInstallerIfExists();
  downloadCompletion_ = std::move(completion);
  progressBlock_ = std::move(progress);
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
  reportCompletionWithURL(std::nullopt, error);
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
    DownloadCompletion completion = std::move(self->downloadCompletion_);
    self->downloadCompletion_ = nullptr;
    completion(path, error);
    self->backgroundSession_->invalidateAndCancel();
  });
}

void VELInstallationManager::startInstallWithCompletion(InstallCompletion completion) {
  installCompletion_ = std::move(completion);
  VELAppUtils::checkandCloseApplicationWithBundleID(feedData_->bundleId().value_or(""),
                                                    feedData_->product().value_or(""));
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

int VELInstallationManager::runShellWithArgs(const std::vector<std::string>& args) {
  fnd::Task task;
  task.setLaunchPath("/usr/bin/env");
  task.setArguments(args);
  if (auto error = task.launch()) {
    fnd::consoleLog("Could not start /usr/bin/env: %@", error);
  }
  task.waitUntilExit();
  // A child killed by a signal reports the signal number: never 0, so never success.
  return task.terminationStatus();
}

void VELInstallationManager::runInstaller() {
  auto self = shared_from_this();
  fnd::DispatchQueue::global(fnd::QueuePriority::Background).async([self] {
    int status = runShellWithArgs(self->installerArguments());
    if (status != 0) {
      self->reportInstallCompletionWithError(fnd::Error::withDescription(
          kVELInstallErrorDomain, kVELInstallErrorCode, kVELInstallErrorDescription));
      return;
    }
    self->removeInstallerIfExists();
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
