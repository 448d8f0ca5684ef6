// Application statistics across real launches of one program sharing a private state directory:
// a first launch, a second that crashes (a fault caught by the signal monitor through the
// registry), and a third that finds the crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/ToolsTestSupport.h"

// Declared so that posix_spawn can hand the helper this test's own environment.
extern char** environ;

namespace {

// How one run of the helper ended: termSignal is set only if a signal ended it, and exitCode stays
// -1 unless it exited normally.
struct Launch {
  pid_t pid = 0;
  int termSignal = 0;
  int exitCode = -1;
  bool hung = false;
  std::string output;

  // The fields of the first line that starts with prefix, as key -> value.
  std::map<std::string, std::string> line(const std::string& prefix) const {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string text;
    while (std::getline(lines, text)) {
      // An rfind at position 0 is a starts-with test, and the trailing space keeps a prefix such
      // as "launch" from matching "launchesX...".
      if (text.rfind(prefix + " ", 0) != 0) continue;
      std::istringstream words(text.substr(prefix.size() + 1));
      std::string word;
      while (words >> word) {
        size_t eq = word.find('=');
        // Words without '=' are skipped, so "launch a=1 b b=2" gives {a: "1", b: "2"}; a key that
        // is absent later reads as "" through operator[].
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      // Only the first matching line counts; with no matching line the map is empty.
      break;
    }
    return fields;
  }
};

// Runs the helper with stdout and stderr sharing one pipe, collecting its output until it ends or
// 60 seconds pass.
Launch launch(const std::string& stateDir, const char* how) {
  Launch result;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The child must not keep the read end open; it only writes.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = APPSTATE_HELPER_PATH;
  std::string dir = stateDir;
  std::string mode = how;
  char* argv[] = {path.data(), dir.data(), mode.data(), nullptr};
  EXPECT_EQ(posix_spawn(&result.pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that, once the child exits, the pipe has no writer left and
  // reads report end of file.
  close(fds[1]);
  // Non-blocking, so an empty pipe makes read return -1 instead of stalling the polling loop while
  // the child still runs.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  time_t deadline = time(nullptr) + 60;
  int status = 0;
  char buffer[4096];
  ssize_t n;
  for (;;) {
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
    if (waitpid(result.pid, &status, WNOHANG) == result.pid) break;
    // A hung child is killed and reaped, so its termSignal reads SIGKILL and the caller asserts on
    // hung first.
    if (time(nullptr) > deadline) {
      result.hung = true;
      kill(result.pid, SIGKILL);
      waitpid(result.pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
  close(fds[0]);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// All three launches share one state directory, so each launch sees what the one before it saved.
TEST(StatisticsAcrossLaunches, ThirdLaunchAfterACrashStartsCountingAgain) {
  testsupport::ScratchDir dir;
  std::string stateFile = dir.file("CrashState.json");

  Launch first = launch(dir.path(), "exit");
  ASSERT_FALSE(first.hung) << first.output;
  EXPECT_EQ(first.exitCode, 0) << first.output;
  auto stats = first.line("launch");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "1") << first.output;
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLaunch"], "1");
  EXPECT_EQ(stats["crashedLastLaunch"], "0");

  // No crash has been recorded yet, so this launch keeps counting up from the first and reports 2.
  Launch second = launch(dir.path(), "crash");
  ASSERT_FALSE(second.hung) << second.output;
  EXPECT_EQ(second.termSignal, SIGSEGV) << second.output;
  stats = second.line("launch");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "2") << second.output;
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "2");
  EXPECT_EQ(stats["crashedLastLaunch"], "0");
  // The context carries the statistics as they were when the fault was caught, and the
  // system record of the crashed process with its memory measured then.
  auto event = second.line("event");
  EXPECT_EQ(event["launchesSinceLastCrash"], "2") << second.output;
  EXPECT_EQ(event["sessionsSinceLaunch"], "1");
  auto system = second.line("system");
  EXPECT_EQ(system["systemName"], "Linux") << second.output;
  EXPECT_EQ(system["bundleID"], "com.example.StateHelper");
  EXPECT_EQ(system["processID"], std::to_string(second.pid));
  EXPECT_GT(std::stoull(system["usableMemory"]), 0u);
  EXPECT_GT(std::stoull(system["freeMemory"]), 0u);
  EXPECT_LE(std::stoull(system["usableMemory"]), std::stoull(system["memorySize"]));
  // The crash was saved on the crashing thread.
  std::string text = testsupport::readFile(stateFile);
  // This state file was written by the crashing process itself, before it died of SIGSEGV.
  fnd::Value saved = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  EXPECT_TRUE(saved["crashedLastLaunch"].boolValue()) << text;
  EXPECT_EQ(saved["launchesSinceLastCrash"].integerValue(), 2) << text;

  // After the crash, the counters restart at 1 and the crash shows up as the last launch's.
  Launch third = launch(dir.path(), "exit");
  ASSERT_FALSE(third.hung) << third.output;
  EXPECT_EQ(third.exitCode, 0) << third.output;
  stats = third.line("launch");
  EXPECT_EQ(stats["crashedLastLaunch"], "1") << third.output;
  EXPECT_EQ(stats["crashedThisLaunch"], "0");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLaunch"], "1");
}

}  // namespace
