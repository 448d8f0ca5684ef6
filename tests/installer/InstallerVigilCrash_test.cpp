// Crash reporting in the installer as users meet it: the whole program, a real crash, and the
// local Vigil collector. An error that ends in an alert leaves a breadcrumb; a run that crashed
// leaves a report that the next start delivers; and whatever the collector does (nothing
// listening, an answer that never comes, 500), the window does its work and quits when asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/TestWait.h"
#include "tests/support/VigilCollector.h"

namespace fs = std::filesystem;
using testsupport::VigilCollector;

namespace {

// Files under the sandbox's caches folder whose names contain `part`.
std::vector<std::string> cacheFiles(const itest::Sandbox& sandbox, const std::string& part) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.home + "/.cache", ignored)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find(part) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

std::vector<std::string> storedReports(const itest::Sandbox& sandbox) {
  return cacheFiles(sandbox, "-report-");
}

// The installer has one setting for extra trust: a bundle with the feed server's authority and
// the collector's.
std::string trustBoth(const itest::Sandbox& sandbox, const std::string& collectorCA) {
  std::string bundle = sandbox.root + "/trusted.pem";
  std::ofstream(bundle) << itest::readFile(itest::TestServer::shared().caPath())
                        << itest::readFile(collectorCA);
  return bundle;
}

void serveAnInstall(const itest::Sandbox& sandbox) {
  itest::TestServer& server = itest::TestServer::shared();
  server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/true", ""));
  server.writeFile(itest::kFeedPath, itest::feedJSON(server.url("pkg/Quave.pkg"), false, false));
}

const char* const kFeedFailureAlert =
    "ALERT Quave Installer|Could not complete installation|The version feed lacks the key "
    "\"product\". Please try again later.\n";
const char* const kInstalled = "STATUS Successfully installed Quave\nQUIT\n";

// A run whose feed is broken and that faults while its failure alert is up: one stored report,
// with the error's breadcrumb written before the alert.
void crashDuringAFailureAlert(const itest::Sandbox& sandbox,
                              const std::vector<std::string>& vigilSettings) {
  itest::TestServer::shared().writeFile(itest::kFeedPath, "{}");
  std::vector<std::string> environment = vigilSettings;
  environment.push_back("QUAVE_DRIVER_CRASH_ON_ALERT=1");
  itest::InstallerRun run = itest::runInstaller(sandbox, environment);
  EXPECT_EQ(run.termSignal, SIGSEGV) << run.out;
  EXPECT_NE(run.out.find(kFeedFailureAlert), std::string::npos) << run.out;
  ASSERT_EQ(storedReports(sandbox).size(), 1u);
}

// A start with a working feed whose Quit button is pressed once `until` holds (or after 90 s),
// checked to have installed, shown no alert and ended at Quit. Answers whether `until` held.
bool installAndQuitWhen(const itest::Sandbox& sandbox, std::vector<std::string> environment,
                        const std::function<bool()>& until) {
  serveAnInstall(sandbox);
  std::string pressQuit = sandbox.root + "/press-quit";
  environment.push_back("QUAVE_DRIVER_PRESS_QUIT=" + pressQuit);
  auto running =
      std::async(std::launch::async, [&] { return itest::runInstaller(sandbox, environment); });
  bool held = testwait::waitFor(until, std::chrono::seconds(90));
  std::ofstream(pressQuit) << "";
  itest::InstallerRun run = running.get();
  EXPECT_EQ(run.exitStatus, 0) << run.out << itest::readFile(sandbox.root + "/stderr.txt");
  EXPECT_NE(run.out.find(kInstalled), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ALERT"), std::string::npos) << run.out;
  return held;
}

}  // namespace

TEST(InstallerVigil, AFailuresBreadcrumbTravelsWithTheCrashToTheCollectorAtTheNextStart) {
  itest::Sandbox sandbox;
  VigilCollector collector;
  std::vector<std::string> vigil = {
      "QUAVE_TEST_VIGIL_DSN=" + collector.dsn(),
      "QUAVE_TEST_CA_BUNDLE=" + trustBoth(sandbox, collector.caFile())};
  crashDuringAFailureAlert(sandbox, vigil);
  std::vector<std::string> crumbs = cacheFiles(sandbox, "breadcrumbjsondata.");
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_NE(itest::readFile(crumbs[0]).find("Could not load feed with error: "), std::string::npos);
  EXPECT_TRUE(collector.storedEvents().empty());  // that run had nothing earlier to send

  // The next start works normally; Quit is pressed only once the report has gone, so that its
  // delivery is seen whole: stored by the collector, then deleted here.
  bool delivered = installAndQuitWhen(sandbox, vigil, [&] {
    return collector.storedEvents().size() == 1 && storedReports(sandbox).empty();
  });
  ASSERT_TRUE(delivered) << itest::readFile(sandbox.root + "/stderr.txt");

  fnd::Value event = collector.storedEvents().begin()->second;
  EXPECT_EQ(event["level"].string(), "fatal");
  EXPECT_EQ(event["exception"]["values"].at(0)["type"].string(), "EXC_BAD_ACCESS");
  bool faultFrame = false;
  for (const fnd::Value& frame :
       event["exception"]["values"].at(0)["stacktrace"]["frames"].elements())
    faultFrame = faultFrame || frame["function"].string() == "installer_test_driver_fault";
  EXPECT_TRUE(faultFrame) << event["exception"].description();
  std::vector<std::string> messages;
  for (const fnd::Value& crumb : event["breadcrumbs"].elements())
    messages.push_back(crumb["message"].string());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.front().rfind("Could not load feed with error: ", 0), 0u) << messages.front();
  EXPECT_NE(messages.front().find("The version feed lacks the key \"product\"."), std::string::npos)
      << messages.front();
}

// The send runs beside the window: with nothing listening, with an answer that never comes, and
// with a 500 answer, the install goes through, Quit ends the program at once, and the report stays
// for a later start.
TEST(InstallerVigil, TheWindowNeverWaitsForTheCollectorAndAnUnsentReportIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> collectorFlags;  // none: nothing listens
    const char* quitOnceStderrHas;            // or, when empty, once the request has arrived
  };
  const std::vector<Case> cases = {
      {"down", {}, "Vigil: Failed to send reports: "},
      {"silent for 10 minutes", {"--delay", "600"}, ""},
      {"answering 500", {"--status", "500"}, "Vigil: Failed to send reports: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itest::Sandbox sandbox;
    std::string requests = sandbox.root + "/requests.log";
    std::unique_ptr<VigilCollector> collector;
    std::string dsn =
        "https://00112233445566778899aabbccddeeff:ffeeddccbbaa99887766554433221100@"
        "127.0.0.1:1/13";  // nothing listens on port 1
    std::string ca = itest::TestServer::shared().caPath();
    if (!c.collectorFlags.empty()) {
      std::vector<std::string> flags = c.collectorFlags;
      flags.insert(flags.end(), {"--requests-log", requests});
      collector = std::make_unique<VigilCollector>(flags);
      dsn = collector->dsn();
      ca = trustBoth(sandbox, collector->caFile());
    }
    std::vector<std::string> vigil = {"QUAVE_TEST_VIGIL_DSN=" + dsn, "QUAVE_TEST_CA_BUNDLE=" + ca};
    crashDuringAFailureAlert(sandbox, vigil);
    std::vector<std::string> report = storedReports(sandbox);

    bool sendUnderWay = installAndQuitWhen(sandbox, vigil, [&] {
      if (*c.quitOnceStderrHas)
        return itest::readFile(sandbox.root + "/stderr.txt").find(c.quitOnceStderrHas) !=
               std::string::npos;
      return !itest::readFile(requests).empty();  // the request is being held
    });
    EXPECT_TRUE(sendUnderWay) << itest::readFile(sandbox.root + "/stderr.txt");
    EXPECT_EQ(storedReports(sandbox), report);
    if (collector) {
      EXPECT_TRUE(collector->storedEvents().empty());
    }
  }
}
