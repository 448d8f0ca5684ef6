// Child processes: a program started with a path and arguments (posix_spawn, no shell), waited
// for, and its termination status read. The child inherits the environment and the standard
// input, output and error of this process; its standard error can also be kept (while still
// passed on) so that the caller can tell the user why the child failed.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace fnd {

// Spawn attributes for a child that starts clean: default handling for every signal and an empty
// signal mask, whatever this process (its crash handlers, signals blocked on worker threads) has
// set up. extraFlags are added (POSIX_SPAWN_SETSID for a detached application). The caller
// destroys the attributes.
void initCleanSpawnAttributes(posix_spawnattr_t* attributes, short extraFlags = 0);

enum class TaskTerminationReason : int { Exit = 1, UncaughtSignal = 2 };

class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // A task still running is left running (it is not killed), but it is reaped when it ends so
  // that it leaves no zombie.
  ~Task();

  // Creates a task with this path and these arguments and launches it; check
  // launchError() / isRunning() for the outcome.
  static std::shared_ptr<Task> launchedTaskWithLaunchPath(std::string path,
                                                          std::vector<std::string> arguments);

  const std::string& launchPath() const { return launchPath_; }
  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  // The arguments after the program name (argv[1...]); argv[0] is the launch path.
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  // Working directory of the child; empty: this process's.
  const std::string& currentDirectoryPath() const { return cwd_; }
  void setCurrentDirectoryPath(std::string path) { cwd_ = std::move(path); }

  // Before launch: pass the child's standard error on through a pipe and keep its last
  // kStandardErrorTail bytes, read while waitUntilExit waits.
  void setCapturesStandardError(bool capture) { captureStderr_ = capture; }
  static constexpr size_t kStandardErrorTail = 4096;
  // What the child wrote on standard error (its end, when it wrote more); valid after
  // waitUntilExit.
  const std::string& standardErrorTail() const { return stderrTail_; }
  // The last non-empty line of standardErrorTail(), without its line end.
  std::string lastStandardErrorLine() const;

  // Starts the program. Returns none on success, else an error in the POSIX domain with the
  // errno as code (a missing program gives ENOENT). A task that could not start counts as ended
  // with status 127, as a shell reports a command it could not run, so that a caller that only
  // reads the termination status still sees a failure. Launching twice is a programming fault
  // (std::logic_error).
  OptionalError launch();
  const OptionalError& launchError() const { return launchError_; }

  // Blocks until the child has ended (returns at once when it never started).
  void waitUntilExit();
  bool isRunning();
  pid_t processIdentifier() const { return pid_; }
  // Sends SIGTERM.
  void terminate();
  // Sends SIGKILL (tests and time-outs).
  void kill();

  // The exit code, or the signal number when the child was killed by a signal; valid after
  // waitUntilExit (0 before).
  int terminationStatus() const { return status_; }
  TaskTerminationReason terminationReason() const { return reason_; }

 private:
  void reap(int waitStatus);
  void readStandardError(pid_t pid);
  std::string launchPath_;
  std::vector<std::string> arguments_;
  std::string cwd_;
  pid_t pid_ = 0;
  bool launched_ = false;
  bool ended_ = false;
  int status_ = 0;
  TaskTerminationReason reason_ = TaskTerminationReason::Exit;
  OptionalError launchError_;
  bool captureStderr_ = false;
  int stderrPipe_ = -1;  // read end, while the child runs
  std::string stderrTail_;
  std::mutex mutex_;
};

}  // namespace fnd
