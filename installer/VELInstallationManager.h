// Downloads the package the feed names and installs it for the current user. Each phase reports
// its outcome exactly once, through its completion, on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/VELFeedData.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URLSession.h"

namespace vel {

class VELInstallationManager : public fnd::URLSessionDelegate,
                               public std::enable_shared_from_this<VELInstallationManager> {
 public:
  // (local package path or nothing, error or nothing); exactly one of the two is present.
  using DownloadCompletion =
      std::function<void(const std::optional<std::string>& path, const fnd::OptionalError& error)>;
  // Percent of the package downloaded, or -1 while the server has not said how big it is.
  using ProgressBlock = std::function<void(double progress)>;
  using InstallCompletion = std::function<void(const fnd::OptionalError& error)>;

  // A manager for this feed, with its URL session (default configuration and the compiled-in
  // extra CA bundle; the session holds the manager as its delegate until it is invalidated).
  static std::shared_ptr<VELInstallationManager> initWithFeedData(
      std::shared_ptr<const VELFeedData> feedData);

  // Once, on the main thread. Clears a package left by an earlier run, then downloads. A pkgUrl
  // that is missing, not a URL or not HTTPS fails through the completion without any request.
  void startDownloadWithCompletion(DownloadCompletion completion, ProgressBlock progress);
  // Once, on the main thread, after a successful download: asks a running player to quit, then
  // runs the package installer on the background-priority global queue.
  void startInstallWithCompletion(InstallCompletion completion);

  ~VELInstallationManager() override;

  // The local copy of the package: "tmp-" followed by the last path component of pkgUrl, made
  // safe as a file name, in a private folder of this manager (made on first use, mode 0700,
  // under an unguessable name in the temporary directory). Empty when no folder can be made.
  std::string getInstallerPath() const;
  void removeInstallerIfExists() const;
  // Removes the private folder and the package in it (after the install, whatever its outcome,
  // after a failed download, and when the manager goes away).
  void removePackageDirectory() const;
  // Runs /usr/bin/env with these arguments, waits for it and returns its termination status
  // (127 when it could not be started). With failureReason, a failure's reason is put there as
  // a sentence: the last line the child wrote on standard error, or how it ended.
  static int runShellWithArgs(const std::vector<std::string>& args,
                              std::string* failureReason = nullptr);
  // The package installer's command line, after /usr/bin/env.
  std::vector<std::string> installerArguments() const;
  void runInstaller();

  void reportCompletionWithURL(const std::optional<std::string>& path,
                               const fnd::OptionalError& error);
  void reportInstallCompletionWithError(const fnd::OptionalError& error);

  const std::shared_ptr<const VELFeedData>& feedData() const { return feedData_; }
  const std::shared_ptr<fnd::URLSession>& backgroundSession() const { return backgroundSession_; }
  const std::shared_ptr<fnd::URLSessionDownloadTask>& downloadTask() const { return downloadTask_; }
  // The copies of the player that ran when the install started (asked to quit).
  const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& playersAtInstall() const {
    return playersAtInstall_;
  }

  // Session delegate (on the session's delegate queue).
  void URLSessionDownloadTaskDidWriteData(fnd::URLSession& session,
                                          fnd::URLSessionDownloadTask& task, int64_t bytesWritten,
                                          int64_t totalBytesWritten,
                                          int64_t totalBytesExpectedToWrite) override;
  void URLSessionDownloadTaskDidFinishDownloadingToURL(fnd::URLSession& session,
                                                       fnd::URLSessionDownloadTask& task,
                                                       const fnd::URL& location) override;
  void URLSessionTaskDidCompleteWithError(fnd::URLSession& session, fnd::URLSessionTask& task,
                                          const fnd::OptionalError& error) override;
  void URLSessionDidBecomeInvalidWithError(fnd::URLSession& session,
                                           const fnd::OptionalError& error) override;

 private:
  explicit VELInstallationManager(std::shared_ptr<const VELFeedData> feedData);

  std::string packageDirectory() const;

  std::shared_ptr<const VELFeedData> feedData_;
  // The private folder of the package; the background installer job reads it too.
  mutable std::mutex directoryMutex_;
  mutable std::string packageDirectory_;
  std::shared_ptr<fnd::URLSession> backgroundSession_;
  std::shared_ptr<fnd::URLSessionDownloadTask> downloadTask_;
  // Set on the main thread, read and cleared only in main-queue jobs: no lock needed.
  DownloadCompletion downloadCompletion_;
  ProgressBlock progressBlock_;
  InstallCompletion installCompletion_;
  // Set on the main thread before the installer job starts, only read afterwards.
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> playersAtInstall_;
};

}  // namespace vel
