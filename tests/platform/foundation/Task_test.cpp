// Child processes started for real.
#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using namespace fnd;

namespace {

std::shared_ptr<Task> runShell(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  auto task = Task::launchedTaskWithLaunchPath("/bin/sh", all);
  task->waitUntilExit();
  return task;
}

TEST(Task, TerminationStatusAndReason) {
  struct Case {
    const char* script;
    int status;
    TaskTerminationReason reason;
  } cases[] = {
      {"exit 0", 0, TaskTerminationReason::Exit},
      {"exit 3", 3, TaskTerminationReason::Exit},
      {"kill -9 $$", 9, TaskTerminationReason::UncaughtSignal},
      {"kill -SEGV $$", 11, TaskTerminationReason::UncaughtSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto task = runShell(c.script);
    EXPECT_FALSE(task->launchError());
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->terminationStatus(), c.status);
    EXPECT_EQ(task->terminationReason(), c.reason);
  }
}

TEST(Task, ArgumentsReachTheProgramUnsplitAndOutputIsInherited) {
  // The child writes to the standard output it inherited; point ours at a file meanwhile.
  std::string dir = testsupport::makeTempDir("task-test");
  std::string out = dir + "/out";
  fflush(stdout);
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  auto task = runShell("printf '[%s]' \"$@\"", {"a b", "", "$HOME", "--x"});
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(task->terminationStatus(), 0);
  EXPECT_EQ(testsupport::readFile(out), "[a b][][$HOME][--x]");
  unlink(out.c_str());
  rmdir(dir.c_str());
}

TEST(Task, MissingProgramIsALaunchErrorAndAFailureStatus) {
  auto task = Task::launchedTaskWithLaunchPath("/nonexistent/installer", {"-pkg", "x"});
  ASSERT_TRUE(task->launchError());
  EXPECT_EQ(task->launchError()->code(), ENOENT);
  task->waitUntilExit();  // returns at once
  EXPECT_EQ(task->terminationStatus(), 127);
  EXPECT_FALSE(task->isRunning());
}

TEST(Task, TerminateEndsARunningChild) {
  auto task = Task::launchedTaskWithLaunchPath("/bin/sleep", {"30"});
  ASSERT_FALSE(task->launchError());
  EXPECT_TRUE(task->isRunning());
  EXPECT_GT(task->processIdentifier(), 0);
  task->terminate();
  task->waitUntilExit();
  EXPECT_EQ(task->terminationReason(), TaskTerminationReason::UncaughtSignal);
  EXPECT_EQ(task->terminationStatus(), SIGTERM);
  EXPECT_THROW(task->launch(), std::logic_error);
}

}  // namespace

// The child's standard error still reaches ours, and its last line is kept for the caller; a
// grandchild that keeps the pipe open does not hold the wait up.
TEST(Task, CapturedStandardErrorIsPassedOnAndItsLastLineKept) {
  std::string dir = testsupport::makeTempDir("task-test");
  std::string err = dir + "/err";
  struct Case {
    std::string script;
    std::string lastLine;
  } cases[] = {
      {"echo one >&2; printf 'two\\r\\n\\n  \\n' >&2; exit 1", "two"},
      {"echo only >&2", "only"},
      {"true", ""},
      // 10000 bytes, then the reason: only the end is kept.
      {"head -c 10000 /dev/zero | tr '\\0' x >&2; echo >&2; echo reason >&2", "reason"},
      {"sleep 120 & echo $! > \"$0\"; echo parent done >&2", "parent done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    Task task;
    task.setLaunchPath("/bin/sh");
    task.setArguments({"-c", c.script, dir + "/grandchild"});
    task.setCapturesStandardError(true);
    task.launch();
    auto start = std::chrono::steady_clock::now();
    task.waitUntilExit();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dup2(saved, 2);
    close(saved);
    EXPECT_LT(waited, 100.0);  // not the grandchild's 120 s
    std::string grandchild = testsupport::readFile(dir + "/grandchild");
    if (!grandchild.empty()) kill(std::stoi(grandchild), SIGKILL);
    unlink((dir + "/grandchild").c_str());
    EXPECT_EQ(task.lastStandardErrorLine(), c.lastLine);
    EXPECT_LE(task.standardErrorTail().size(), Task::kStandardErrorTail);
    std::string passedOn = testsupport::readFile(err);
    EXPECT_EQ(passedOn.substr(passedOn.size() - task.standardErrorTail().size()),
              task.standardErrorTail());
  }
  unlink(err.c_str());
  rmdir(dir.c_str());
}
