// Running-application control with real processes: the quit request for a running player, and
// launching the installed one.
#include "installer/VELAppUtils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSWorkspace.h"
#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/TestWait.h"

extern char** environ;

using namespace vel;
namespace fs = std::filesystem;

namespace {

class VELAppUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "player": a private copy of sleep, so that no other sleep on the machine counts.
    player = sandbox.root + "/bin/quave-player";
    fs::create_directories(sandbox.root + "/bin");
    fs::copy_file("/usr/bin/sleep", player);
    fs::create_directories(sandbox.dataHome + "/applications");
    std::ofstream(sandbox.dataHome + "/applications/com.example.Quave.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quave\nExec=" << player << " 120\n";
  }
  void TearDown() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
  }
  // A copy of the player; with ignoreTerm it ignores the request to quit (an ignored signal
  // stays ignored across exec).
  pid_t startPlayer(bool ignoreTerm = false) {
    std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "exec \"$0\" 120";
    std::vector<std::string> args = {"/bin/sh", "-c", script, player};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    started.push_back(pid);
    return pid;
  }
  // Waits until every one of them runs the player (spawned is not yet exec'd).
  void waitUntilRunning(const std::vector<pid_t>& pids) {
    std::string expected = fs::canonical(player).string();
    ASSERT_TRUE(testwait::waitFor([&] {
      for (pid_t pid : pids) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != expected) return false;
      }
      return true;
    }));
  }
  // The signal that ended the child (waiting for it to end), -1 when it ended otherwise.
  int endSignal(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    auto it = std::find(started.begin(), started.end(), pid);
    if (it != started.end()) started.erase(it);
    if (r != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  itest::Sandbox sandbox;
  std::string player;
  std::vector<pid_t> started;
};

}  // namespace

TEST_F(VELAppUtilsTest, NoRunningPlayerMeansNoAlert) {
  itest::AlertAnswerer answerer;
  VELAppUtils::checkandCloseApplicationWithBundleID("com.example.Quave", "Quave");
  EXPECT_TRUE(answerer.seen.empty());
}

TEST_F(VELAppUtilsTest, EveryRunningCopyIsAskedToQuit) {
  for (int instances : {1, 2}) {
    SCOPED_TRACE(instances);
    std::vector<pid_t> pids;
    for (int i = 0; i < instances; ++i) pids.push_back(startPlayer());
    waitUntilRunning(pids);
    itest::AlertAnswerer answerer;
    VELAppUtils::checkandCloseApplicationWithBundleID("com.example.Quave", "Quave");
    ASSERT_EQ(answerer.seen.size(), 1u);
    const auto& alert = answerer.seen[0];
    EXPECT_EQ(alert.text, "Quit and continue installation");
    EXPECT_EQ(alert.informativeText,
              "Quave is currently running. Please close the application to continue "
              "installation.");
    // Shown exactly, "&" included (not taken as a shortcut marker).
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"Quit & Install"});
    EXPECT_EQ(alert.icon, 1);  // informational
    // One polite request each, so no copy goes on with the old version.
    for (pid_t pid : pids) EXPECT_EQ(endSignal(pid), SIGTERM);
  }
}

TEST_F(VELAppUtilsTest, TheWaitForCopiesToQuitIsBoundedAndSaysWhichStillRun) {
  // Copies that end (here: not yet reaped by their parent, this test) end the wait at once; one
  // that ignores the request is still there when the wait ends.
  pid_t stubborn = startPlayer(/*ignoreTerm=*/true);
  pid_t polite = startPlayer();
  waitUntilRunning({stubborn, polite});
  auto players =
      appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier("com.example.Quave");
  ASSERT_EQ(players.size(), 2u);
  kill(polite, SIGTERM);
  auto politeOnly =
      players[0]->processIdentifier() == polite ? std::vector{players[0]} : std::vector{players[1]};
  EXPECT_TRUE(VELAppUtils::waitForApplicationsToQuit(politeOnly, 30).empty());
  kill(stubborn, SIGTERM);
  auto left = VELAppUtils::waitForApplicationsToQuit(players, 0.5);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->processIdentifier(), stubborn);

  // After the install the user hears of it, also when the player's program was moved away
  // (the lookup by bundle identifier no longer finds it); without a running copy nothing is said.
  fs::rename(player, player + ".old");
  {
    itest::AlertAnswerer answerer;
    EXPECT_TRUE(VELAppUtils::warnIfApplicationStillRunning("com.example.Quave", "Quave", left));
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Quave is still running");
    EXPECT_EQ(answerer.seen[0].informativeText,
              "Quave was installed, but a copy of it that is still open runs the earlier "
              "version. Quit Quave and open it again to use the new version.");
    EXPECT_EQ(answerer.seen[0].buttons, std::vector<std::string>{"OK"});
  }
  kill(stubborn, SIGKILL);
  EXPECT_EQ(endSignal(stubborn), SIGKILL);
  EXPECT_EQ(endSignal(polite), SIGTERM);
  itest::AlertAnswerer answerer;
  EXPECT_FALSE(VELAppUtils::warnIfApplicationStillRunning("com.example.Quave", "Quave", left));
  EXPECT_TRUE(answerer.seen.empty());
}

TEST_F(VELAppUtilsTest, StartAppLaunchesThePlayerAndQuitsEvenWhenTheLaunchFails) {
  auto& app = appkit::NSApplication::sharedApplication();
  int before = app.terminateRequestCount();
  VELAppUtils::startAppWithBundleID("com.example.Quave");
  EXPECT_EQ(app.terminateRequestCount(), before + 1);
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> running;
  testwait::waitFor([&] {
    running =
        appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier("com.example.Quave");
    return !running.empty();
  });
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]->executablePath(), fs::canonical(player).string());
  EXPECT_TRUE(running[0]->terminate());

  VELAppUtils::startAppWithBundleID("com.example.NotInstalled");
  EXPECT_EQ(app.terminateRequestCount(), before + 2);
}
