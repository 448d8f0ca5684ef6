// Child processes for tests: a function run in a forked child, or a program spawned with its
// arguments and environment. The child is waited for with a generous deadline (past it, it is
// killed and counted as hung), and what it wrote to standard output and error is collected, with
// the exit code or the signal it died of.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

struct ChildOutcome {
  pid_t pid = 0;
  int exitCode = -1;   // -1: it did not exit normally
  int termSignal = 0;  // 0: it did not die of a signal
  bool hung = false;   // killed at the deadline
  std::string output;

  // As a shell reports it: the exit code, or 128 + the signal.
  int status() const { return termSignal != 0 ? 128 + termSignal : exitCode; }
};

// Which of the child's streams are collected; the others stay the test's own.
enum class Capture { OutputAndError, Output, Error };

struct ChildOptions {
  Capture capture = Capture::OutputAndError;
  // Counted from the start: long enough for a loaded machine, reached only by a child that hangs.
  int deadlineSeconds = 60;
  // "NAME=value" entries set for the child on top of this process's environment.
  std::vector<std::string> environment;
};

// Options that collect this stream (or both) and wait this long.
inline ChildOptions capturing(Capture capture, int deadlineSeconds = 60) {
  ChildOptions options;
  options.capture = capture;
  options.deadlineSeconds = deadlineSeconds;
  return options;
}

class ChildProcess {
 public:
  // Starts the program at `path` with these arguments (argv[0] is the path).
  static ChildProcess spawn(const std::string& path, const std::vector<std::string>& args,
                            const ChildOptions& options = {}) {
    ChildProcess child(options);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.capture != Capture::Error) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    if (options.capture != Capture::Output) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    }
    std::vector<std::string> argStrings = {path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environmentWith(options.environment);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);
    int rc = posix_spawn(&child.pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << strerror(rc);
      child.pid_ = 0;
      close(fds[0]);
      return child;
    }
    child.fd_ = fds[0];
    return child;
  }

  // Runs `body` in a forked child, which then exits with status 0 unless the body ends it
  // otherwise (a signal, _exit). The collected streams are the pipe there.
  template <typename Body>
  static ChildProcess fork(Body&& body, const ChildOptions& options = {}) {
    ChildProcess child(options);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return child;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (options.capture != Capture::Error) dup2(fds[1], STDOUT_FILENO);
      if (options.capture != Capture::Output) dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      body();
      _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      close(fds[0]);
      return child;
    }
    child.pid_ = pid;
    child.fd_ = fds[0];
    return child;
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        fd_(std::exchange(other.fd_, -1)),
        deadline_(other.deadline_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;

  // A child that was not waited for is killed and reaped.
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (fd_ >= 0) close(fd_);
  }

  // 0 when it could not be started (the test has been failed already).
  pid_t pid() const { return pid_; }

  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Collects its output until it ends, or kills it at the deadline. What it writes is read only
  // here: a child that writes more than a pipe holds before then waits until it is called.
  ChildOutcome wait() {
    ChildOutcome outcome;
    outcome.pid = pid_;
    if (pid_ <= 0) return outcome;
    int status = 0;
    for (;;) {
      if (fd_ >= 0) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && !readSome(outcome.output)) {
          close(fd_);
          fd_ = -1;
        }
      } else {
        // The child closed its end but has not ended yet.
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > deadline_) {
        outcome.hung = true;
        ::kill(pid_, SIGKILL);
        status = reap();
        break;
      }
    }
    pid_ = 0;
    // What it wrote just before it ended (a process it started may still hold the pipe open).
    if (fd_ >= 0) {
      fcntl(fd_, F_SETFL, O_NONBLOCK);
      while (readSome(outcome.output)) {
      }
      close(fd_);
      fd_ = -1;
    }
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.termSignal = WTERMSIG(status);
    return outcome;
  }

 private:
  explicit ChildProcess(const ChildOptions& options)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::seconds(options.deadlineSeconds)) {}

  // False at the end of the stream, or when nothing more is there to read right now.
  bool readSome(std::string& into) {
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, size_t(n));
      return true;
    }
    return n < 0 && errno == EINTR;
  }

  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

  static std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      std::string name = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (const std::string& setting : settings) replaced |= setting.rfind(name, 0) == 0;
      if (!replaced) out.push_back(text);
    }
    out.insert(out.end(), settings.begin(), settings.end());
    return out;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
};

// Runs the program at `path` to its end.
inline ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                             const ChildOptions& options) {
  return ChildProcess::spawn(path, args, options).wait();
}

inline ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                             int deadlineSeconds = 60) {
  return runChild(path, args, capturing(Capture::OutputAndError, deadlineSeconds));
}

// Runs `body` in a forked child to its end.
template <typename Body>
ChildOutcome runInChild(Body&& body, const ChildOptions& options = {}) {
  return ChildProcess::fork(std::forward<Body>(body), options).wait();
}

}  // namespace testsupport
