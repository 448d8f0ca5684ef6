#include "platform/foundation/Task.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/foundation/FileManager.h"

extern char** environ;

namespace fnd {

Task::~Task() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ && !ended_ && pid_ > 0) {
    // Leave the child running, but make sure it is reaped when it ends.
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

std::shared_ptr<Task> Task::launchedTaskWithLaunchPath(std::string path,
                                                       std::vector<std::string> arguments) {
  auto task = std::make_shared<Task>();
  task->setLaunchPath(std::move(path));
  task->setArguments(std::move(arguments));
  task->launch();
  return task;
}

void initCleanSpawnAttributes(posix_spawnattr_t* attributes, short extraFlags) {
  posix_spawnattr_init(attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes, &all);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setflags(attributes,
                           short(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
}

OptionalError Task::launch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_) throw std::logic_error("Task::launch: the task has already been launched");
  launched_ = true;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launchPath_.c_str()));
  for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
  posix_spawnattr_t attr;
  initCleanSpawnAttributes(&attr);

  pid_t pid = 0;
  int rc = launchPath_.empty()
               ? ENOENT
               : posix_spawn(&pid, launchPath_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    launchError_ = posixError(rc, launchPath_);
    ended_ = true;
    status_ = 127;
    reason_ = TaskTerminationReason::Exit;
    return launchError_;
  }
  pid_ = pid;
  return std::nullopt;
}

void Task::reap(int waitStatus) {
  ended_ = true;
  if (WIFSIGNALED(waitStatus)) {
    status_ = WTERMSIG(waitStatus);
    reason_ = TaskTerminationReason::UncaughtSignal;
  } else {
    status_ = WEXITSTATUS(waitStatus);
    reason_ = TaskTerminationReason::Exit;
  }
}

void Task::waitUntilExit() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ || ended_) return;
    pid = pid_;
  }
  // Wait without the lock so that terminate() and isRunning() stay usable meanwhile; only this
  // call reaps the child.
  int status = 0;
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid)
    reap(status);
  else
    ended_ = true;
}

bool Task::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_ || ended_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return r == 0;
}

void Task::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ && !ended_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void Task::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ && !ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace fnd
