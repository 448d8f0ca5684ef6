// The test-support library's own promises: a scratch folder goes with everything in it, a child
// that hangs is killed at its deadline and the signal a child died of is told, the local HTTPS
// server answers with the certificate made for it, and waiting gives up at its deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/foundation/URLSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestWait.h"

namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

// The folder is filled so that plain removal would stumble: a folder its owner may read but not
// write into (0500), a subfolder with no permissions at all, and a link leading out. The test
// passes only if the path is gone after the ScratchDir's destructor.
TEST(ScratchDir, GoesWithEverythingInItUnwritableFoldersIncluded) {
  // Holds the path beyond the ScratchDir's scope, so the last check runs after its destructor.
  std::string kept;
  {
    testsupport::ScratchDir dir("support-test");
    kept = dir.path();
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0700), 0);
    // The file and the subfolder must exist before locked drops to 0500, since creating entries
    // needs write permission on their folder.
    writeFile(dir.file("locked/file"), "x");
    ASSERT_EQ(mkdir(dir.file("locked/sealed").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.file("locked/sealed").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0500), 0);
    // A link out of the folder: removed as a link, what it points at stays.
    ASSERT_EQ(symlink(dir.file("../").c_str(), dir.file("out").c_str()), 0);
    // Reading through a 0500 folder still works, because it needs only search permission on the
    // folder.
    EXPECT_EQ(readFile(dir.file("locked/file")), "x");
  }
  EXPECT_FALSE(fileExists(kept));
}

TEST(ChildProcess, AHungChildIsKilledAtItsDeadline) {
  testsupport::ChildOutcome outcome = testsupport::runInChild(
      [] {
        printf("started\n");
        // When stdout is not a terminal it is fully buffered, and SIGKILL throws the buffer away,
        // so without the flush the captured output would be empty.
        fflush(stdout);
        // pause() returns only after a caught signal, so nothing but the kill at the deadline can
        // end this child.
        pause();
      },
      testsupport::capturing(testsupport::Capture::Output, 1));
  EXPECT_TRUE(outcome.hung);
  EXPECT_EQ(outcome.termSignal, SIGKILL);
  EXPECT_EQ(outcome.output, "started\n");
}

TEST(ChildProcess, TellsTheExitCodeOrTheSignalAChildEndedWith) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // status folds both into one number the way a shell does: the exit code after a normal exit,
    // 128 plus the signal otherwise. So SIGTERM, 15 on Linux, gives 143, and exitCode is -1 when a
    // signal ended the child.
    int exitCode, termSignal, status;
  } cases[] = {
      {"exit 3", {"-c", "exit 3"}, 3, 0, 3},
      {"terminated", {"-c", "kill -TERM $$"}, -1, SIGTERM, 128 + SIGTERM},
      {"killed", {"-c", "kill -KILL $$"}, -1, SIGKILL, 128 + SIGKILL},
  };
  // Each shell signals its own process ($$), so the signal cases end by that signal and not by an
  // exit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildOutcome outcome = testsupport::runChild("/bin/sh", c.args);
    EXPECT_FALSE(outcome.hung);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.termSignal, c.termSignal);
    EXPECT_EQ(outcome.status(), c.status);
  }
}

TEST(HttpsServer, AnswersWithTheCertificateMadeForIt) {
  testsupport::HttpsServer server;
  ASSERT_NE(server.port(), 0);
  server.serve("a/b.txt", "served");
  auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
  // The server's certificate authority is added to the trusted ones; the untrusted request below
  // differs only in leaving it out.
  config.setAdditionalCABundlePath(server.caFile());
  fnd::URLRequest request(*fnd::URL::URLWithString(server.url("/a/b.txt")));
  fnd::URLResponsePtr response;
  fnd::OptionalError error;
  auto body = fnd::URLConnection::sendSynchronousRequest(request, &response, &error, config);
  ASSERT_TRUE(body.has_value()) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(std::string(body->begin(), body->end()), "served");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  // Without the certificate authority the server is not trusted.
  fnd::OptionalError untrusted;
  EXPECT_FALSE(fnd::URLConnection::sendSynchronousRequest(
                   request, &response, &untrusted,
                   fnd::URLSessionConfiguration::defaultSessionConfiguration())
                   .has_value());
  EXPECT_TRUE(untrusted);
}

TEST(WaitFor, GivesUpAtTheDeadlineAndReturnsAsSoonAsTheConditionHolds) {
  auto start = std::chrono::steady_clock::now();
  // waitFor polls every millisecond and gives up only once steady_clock has reached its end time,
  // so at least 50 ms must have passed.
  EXPECT_FALSE(testwait::waitFor([] { return false; }, std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  int calls = 0;
  // The condition first holds on its third call, and waitFor returns at once without calling it
  // again, so calls stays at 3.
  EXPECT_TRUE(testwait::waitFor([&] { return ++calls == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(calls, 3);
}

TEST(OutputCapture, KeepsWhatWasWrittenAndGivesTheDescriptorBack) {
  testsupport::OutputCapture capture(STDERR_FILENO);
  fprintf(stderr, "to the capture\n");
  // stderr is handed back before the second write, and text() is read afterwards, so only the
  // first line may be in it.
  capture.restore();
  fprintf(stderr, "to the test log\n");
  EXPECT_EQ(capture.text(), "to the capture\n");
}

}  // namespace
