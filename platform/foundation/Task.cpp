/*
 * Runs one child process per Task with posix_spawn, optionally piping its standard error back to
 * this process. launch must come first and only once. waitUntilExit then forwards the child's
 * standard error, keeps its tail and reaps the child. isRunning polls without blocking, and
 * terminate and kill send signals. mutex_ guards the launch and end state, and whichever call
 * reaps the child records its status through reap. A Task destroyed while its child runs leaves a
 * detached thread to reap it.
 */
#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <poll.h>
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
  if (stderrPipe_ >= 0) close(stderrPipe_);
  if (launched_ && !ended_ && pid_ > 0) {
    // Leave the child running, but make sure it is reaped when it ends.
    pid_t pid = pid_;
    // The thread captures only the pid, so it outlives the Task and blocks until the child ends,
    // reaping it so no zombie remains.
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

// Every signal gets its default action and none is blocked in the child, so this process's signal
// handling and mask are not inherited.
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
  int errPipe[2] = {-1, -1};
  // When the pipe cannot be made, the child shares this process's standard error and nothing is
  // captured.
  if (captureStderr_ && pipe2(errPipe, O_CLOEXEC) == 0) {
    // dup2 onto 2 clears close-on-exec there; both pipe ends themselves close at exec.
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  }
  posix_spawnattr_t attr;
  initCleanSpawnAttributes(&attr);

  pid_t pid = 0;
  // An empty path fails as a missing file would, with ENOENT, without spawning anything.
  int rc = launchPath_.empty()
               ? ENOENT
               : posix_spawn(&pid, launchPath_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or the read end would never see end-of-file.
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (rc != 0) {
    if (errPipe[0] >= 0) close(errPipe[0]);
    launchError_ = posixError(rc, launchPath_);
    // A failed launch counts as ended with exit status 127, so waitUntilExit returns at once and
    // isRunning reports false.
    ended_ = true;
    status_ = 127;
    reason_ = TaskTerminationReason::Exit;
    return launchError_;
  }
  pid_ = pid;
  stderrPipe_ = errPipe[0];
  return std::nullopt;
}

// Passes the child's standard error on to ours and keeps its end, until the pipe closes or the
// child has ended (a grandchild that kept the pipe open does not hold the caller up).
void Task::readStandardError(pid_t pid) {
  int fd = stderrPipe_;
  if (fd < 0) return;
  char buffer[4096];
  bool childEnded = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // While the child runs, each wait lasts at most 100 ms so its end is noticed. Once it has
    // ended, a zero timeout only drains what is already buffered.
    int ready = poll(&p, 1, childEnded ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // closed: the child and everything it started are done with it
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = write(2, buffer + off, size_t(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
      stderrTail_.append(buffer, size_t(n));
      // Keeps only the last kStandardErrorTail bytes. With a limit of 100 and 150 bytes held, the
      // first 50 are dropped.
      if (stderrTail_.size() > kStandardErrorTail) {
        stderrTail_.erase(0, stderrTail_.size() - kStandardErrorTail);
      }
      continue;
    }
    if (childEnded) break;  // nothing more is waiting
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT observes the end without reaping, so the pid stays the child's until waitUntilExit
    // reaps it.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      childEnded = true;
    }
  }
  close(fd);
  stderrPipe_ = -1;
}

std::string Task::lastStandardErrorLine() const {
  std::string last;
  size_t start = 0;
  while (start < stderrTail_.size()) {
    size_t end = stderrTail_.find('\n', start);
    if (end == std::string::npos) end = stderrTail_.size();
    std::string line = stderrTail_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank and whitespace-only lines are skipped. For "a\nb\n\n" the lines are "a", "b" and "",
    // so "b" is returned.
    if (line.find_first_not_of(" \t") != std::string::npos) last = std::move(line);
    start = end + 1;
  }
  return last;
}

void Task::reap(int waitStatus) {
  ended_ = true;
  // status_ holds the signal number for a killed child and the exit code otherwise.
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
  readStandardError(pid);
  int status = 0;
  siginfo_t info{};
  // ended_ is checked again under the lock because isRunning may have reaped the child meanwhile.
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // When waitpid does not return the child, the task is still marked ended, with status_ left as
  // it was.
  if (r == pid)
    reap(status);
  else
    ended_ = true;
}

bool Task::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_ || ended_) return false;
  int status = 0;
  // A result of 0 means the child is still running. An error reports not running without marking
  // the task ended.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return r == 0;
}

void Task::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a child not yet reaped by this task is signalled.
  if (launched_ && !ended_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void Task::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ && !ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace fnd
