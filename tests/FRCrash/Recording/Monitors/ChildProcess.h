// Runs a helper program as a child process with a generous deadline, capturing what it writes to
// standard output and error and the signal it dies of.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct ChildOutcome {
  int exitCode = -1;   // -1: it did not exit normally
  int termSignal = 0;  // 0: it did not die of a signal
  bool hung = false;
  std::string output;
};

inline ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args,
                             int deadlineSeconds = 60) {
  ChildOutcome outcome;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Read until the child closes its end (it has ended), or the deadline passes.
  time_t deadline = time(nullptr) + deadlineSeconds;
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[4096];
      ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      outcome.output.append(buffer, (size_t)n);
    }
    if (time(nullptr) > deadline) {
      outcome.hung = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.termSignal = WTERMSIG(status);
  return outcome;
}

}  // namespace testsupport
