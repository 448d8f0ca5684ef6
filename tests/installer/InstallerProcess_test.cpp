// The paths that end the program, run as a child process: the whole installer against the local
// server, with a throw-away home. The child's own timer presses what a user would press.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/appkit/NSWorkspace.h"
#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/TestWait.h"

extern char** environ;

namespace {

itest::InstallerRun runInstaller(const itest::Sandbox& sandbox, bool pressQuit) {
  return itest::runInstaller(sandbox, pressQuit
                                          ? std::vector<std::string>{"QUAVE_DRIVER_PRESS_QUIT=1"}
                                          : std::vector<std::string>{});
}

class InstallerProcessTest : public ::testing::Test {
 protected:
  itest::TestServer& server = itest::TestServer::shared();
  itest::Sandbox sandbox;
};

}  // namespace

TEST_F(InstallerProcessTest, QuitButtonEndsTheProgramAfterASuccessfulInstall) {
  server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/true", ""));
  server.writeFile(itest::kFeedPath, itest::feedJSON(server.url("pkg/Quave.pkg"), false, false));
  itest::InstallerRun r = runInstaller(sandbox, true);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("STATUS Successfully installed Quave\nQUIT\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ALERT"), std::string::npos) << r.out;
}

TEST_F(InstallerProcessTest, AutoLaunchStartsThePlayerAndEndsTheProgram) {
  // The player sleeps; it is found afterwards by its installed program.
  server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/sleep", "60"));
  server.writeFile(itest::kFeedPath, itest::feedJSON(server.url("pkg/Quave.pkg"), true, false));
  itest::InstallerRun r =
      runInstaller(sandbox, false);  // nothing is pressed: it must end by itself
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  // The install ran (the package installer's own log says so). Its "Installing" status line is not
  // looked for: the driver samples the status every 10 ms, and on a loaded machine the launch that
  // follows can replace that line before a sample sees it.
  EXPECT_NE(itest::readFile(sandbox.root + "/stderr.txt").find("Install complete"),
            std::string::npos)
      << r.out;
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> running;
  testwait::waitFor([&] {
    running =
        appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier("com.example.Quave");
    return !running.empty();
  });
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]->executablePath(), sandbox.dataHome + "/Quave/bin/quave");
  kill(running[0]->processIdentifier(), SIGKILL);
}

TEST_F(InstallerProcessTest, AFailureAlertQuitsTheProgram) {
  server.writeFile(itest::kFeedPath, "{}");
  itest::InstallerRun r = runInstaller(sandbox, false);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  // The alert's title is the program's name.
  EXPECT_NE(r.out.find("ALERT Quave Installer|Could not complete installation|The version feed "
                       "lacks the key \"product\". Please try again later.\n"),
            std::string::npos)
      << r.out;
}

// A player that ignores the request to quit is waited for (a bounded time), the install goes
// ahead, and the user is told that the old version still runs; a second copy that does quit is
// asked too.
TEST_F(InstallerProcessTest, APlayerThatDoesNotQuitIsWaitedForAndReported) {
  server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/sleep", "120"));
  server.writeFile(itest::kFeedPath, itest::feedJSON(server.url("pkg/Quave.pkg"), false, false));
  ASSERT_EQ(runInstaller(sandbox, true).exitStatus, 0);  // the first install
  std::string program = sandbox.dataHome + "/Quave/bin/quave";
  ASSERT_TRUE(itest::fileExists(program));

  auto startPlayer = [&](bool ignoreTerm) {
    std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "exec \"$0\" 120";
    std::vector<std::string> args = {"/bin/sh", "-c", script, program};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  pid_t stubborn = startPlayer(true);
  pid_t polite = startPlayer(false);
  ASSERT_TRUE(testwait::waitFor([] {
    return appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(
               "com.example.Quave")
               .size() == 2;
  }));

  itest::InstallerRun r = runInstaller(sandbox, true);
  kill(stubborn, SIGKILL);
  int status = 0;
  waitpid(polite, &status, 0);
  waitpid(stubborn, nullptr, 0);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  size_t quitRequest = r.out.find("ALERT Quave Installer|Quit and continue installation|");
  size_t stillRunning = r.out.find(
      "ALERT Quave Installer|Quave is still running|Quave was installed, but a copy of it that is "
      "still open runs the earlier version. Quit Quave and open it again to use the new "
      "version.\n");
  size_t installed = r.out.find("STATUS Successfully installed Quave\nQUIT\n");
  ASSERT_NE(quitRequest, std::string::npos) << r.out;
  ASSERT_NE(stillRunning, std::string::npos) << r.out;
  ASSERT_NE(installed, std::string::npos) << r.out;
  EXPECT_LT(quitRequest, stillRunning);
}

// The environment can point only the test builds elsewhere: the installer users run has no
// trace of the variables (the test driver, built with them, shows that the search would see them).
TEST(InstallerProgram, OnlyTestBuildsReadTheTestEndpoints) {
  for (const char* name : {"QUAVE_TEST_FEED_URL", "QUAVE_TEST_VIGIL_DSN", "QUAVE_TEST_CA_BUNDLE"}) {
    EXPECT_EQ(itest::readFile(QUAVE_INSTALLER_PATH).find(name), std::string::npos) << name;
    EXPECT_NE(itest::readFile(INSTALLER_TEST_DRIVER_PATH).find(name), std::string::npos) << name;
  }
  // Nor can anything in them make the installer crash on purpose (demo builds only).
  for (const char* program : {QUAVE_INSTALLER_PATH, INSTALLER_TEST_DRIVER_PATH}) {
    EXPECT_EQ(itest::readFile(program).find("QUAVE_DEMO_CRASH"), std::string::npos) << program;
  }
}
