// The paths that end the program, run as a child process: the whole installer against the local
// server, with a throw-away home. The child's own timer presses what a user would press.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/appkit/NSWorkspace.h"
#include "tests/installer/InstallerTestSupport.h"

namespace {

struct ChildRun {
  int exitStatus = -1;
  std::string out;
};

ChildRun runInstaller(const itest::Sandbox& sandbox, bool pressQuit) {
  std::string cmd = std::string("QT_QPA_PLATFORM=offscreen ") +
                    (pressQuit ? "QUAVE_DRIVER_PRESS_QUIT=1 " : "") + "timeout 120 " +
                    itest::shellQuote(QUAVE_TEST_DRIVER) + " 2>" +
                    itest::shellQuote(sandbox.root + "/stderr.txt");
  ChildRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, p)) r.out += buffer;
  int status = pclose(p);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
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
  ChildRun r = runInstaller(sandbox, true);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("STATUS Successfully installed Quave\nQUIT\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ALERT"), std::string::npos) << r.out;
}

TEST_F(InstallerProcessTest, AutoLaunchStartsThePlayerAndEndsTheProgram) {
  // The player sleeps; it is found afterwards by its installed program.
  server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/sleep", "60"));
  server.writeFile(itest::kFeedPath, itest::feedJSON(server.url("pkg/Quave.pkg"), true, false));
  ChildRun r = runInstaller(sandbox, false);  // nothing is pressed: it must end by itself
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("STATUS Installing Quave"), std::string::npos) << r.out;
  EXPECT_NE(itest::readFile(sandbox.root + "/stderr.txt").find("Install complete"),
            std::string::npos);
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> running;
  itest::waitFor([&] {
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
  ChildRun r = runInstaller(sandbox, false);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("ALERT Could not complete installation|The version feed lacks the key "
                       "\"product\". Please try again later.\n"),
            std::string::npos)
      << r.out;
}

// The environment can point only the test builds elsewhere: the installer users run has no
// trace of the variables (the test driver, built with them, shows that the search would see them).
TEST(InstallerProgram, OnlyTestBuildsReadTheTestEndpoints) {
  for (const char* name : {"QUAVE_TEST_FEED_URL", "QUAVE_TEST_CA_BUNDLE"}) {
    EXPECT_EQ(itest::readFile(QUAVE_TEST_INSTALLER_PROGRAM).find(name), std::string::npos) << name;
    EXPECT_NE(itest::readFile(QUAVE_TEST_DRIVER).find(name), std::string::npos) << name;
  }
}
