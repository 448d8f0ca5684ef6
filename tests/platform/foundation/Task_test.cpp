// Child processes started for real.
#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/foundation/TestHttpsServer.h"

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
