// Launching applications and finding running ones by bundle identifier (a desktop-file ID; see
// DesktopEntry.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace appkit {

// Launch options; only the default asynchronous launch is offered.
inline constexpr unsigned long NSWorkspaceLaunchDefault = 0x10000;

class NSRunningApplication {
 public:
  // startTime: the process's start time in clock ticks since boot (/proc/PID/stat); 0 when
  // unknown. It tells the process apart from a later one that got the same id.
  NSRunningApplication(pid_t pid, std::string bundleIdentifier, std::string executablePath,
                       unsigned long long startTime = 0)
      : pid_(pid),
        bundleIdentifier_(std::move(bundleIdentifier)),
        executablePath_(std::move(executablePath)),
        startTime_(startTime) {}

  // The running processes whose executable is the program of the identifier's desktop entry,
  // lowest process id first; the calling process is never among them. Empty when the entry or
  // its program cannot be found.
  static std::vector<std::shared_ptr<NSRunningApplication>> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier);

  pid_t processIdentifier() const { return pid_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& executablePath() const { return executablePath_; }

  // A polite request to quit (SIGTERM), which the application may answer later or ignore.
  // False when the request could not be sent (the process is gone).
  bool terminate();
  // True once the process has ended (also when it only waits to be reaped by its parent, or
  // its id now belongs to another process). Still true after its program file was replaced or
  // moved, which a lookup by bundle identifier no longer finds.
  bool isTerminated() const;

 private:
  pid_t pid_;
  std::string bundleIdentifier_;
  std::string executablePath_;
  unsigned long long startTime_;
};

class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // Starts the identifier's desktop entry's Exec command, detached from this process (its own
  // session; it outlives the caller). Returns false when there is no usable entry or the program
  // could not be started. Does not wait for the application.
  bool launchAppWithBundleIdentifier(const std::string& bundleIdentifier, unsigned long options,
                                     const void* additionalEventParamDescriptor,
                                     std::string* launchIdentifier);

 private:
  NSWorkspace() = default;
};

}  // namespace appkit
