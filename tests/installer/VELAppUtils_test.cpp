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
  pid_t startPlayer() {
    std::string arg = "120";
    char* argv[] = {player.data(), arg.data(), nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, player.c_str(), nullptr, nullptr, argv, environ), 0);
    started.push_back(pid);
    return pid;
  }
  // Waits until every one of them runs the player (spawned is not yet exec'd).
  void waitUntilRunning(const std::vector<pid_t>& pids) {
    std::string expected = fs::canonical(player).string();
    ASSERT_TRUE(itest::waitFor([&] {
      for (pid_t pid : pids) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != expected) return false;
      }
      return true;
    }));
  }
  // How the child ended: the signal that ended it, 0 if it is still running after a moment.
  int endSignal(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      int status;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r < 0) return -1;  // reaped already
      if (r == pid) {
        auto it = std::find(started.begin(), started.end(), pid);
        if (it != started.end()) started.erase(it);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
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

TEST_F(VELAppUtilsTest, ARunningPlayerIsAskedToQuitOnce) {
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
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"Quit & Install"});
    EXPECT_EQ(alert.icon, 1);  // informational
    // The first instance got one polite request; a second one is left alone.
    EXPECT_EQ(endSignal(pids[0]), SIGTERM);
    if (instances == 2) EXPECT_EQ(endSignal(pids[1]), 0);
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) endSignal(pid);
  }
}

TEST_F(VELAppUtilsTest, StartAppLaunchesThePlayerAndQuitsEvenWhenTheLaunchFails) {
  auto& app = appkit::NSApplication::sharedApplication();
  int before = app.terminateRequestCount();
  VELAppUtils::startAppWithBundleID("com.example.Quave");
  EXPECT_EQ(app.terminateRequestCount(), before + 1);
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> running;
  itest::waitFor([&] {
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
