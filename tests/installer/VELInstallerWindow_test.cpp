// The installer window's flow in this process, with a real window loaded from the interface
// file, the real feed and package over local HTTPS and the real package installer. Every
// main-queue job is followed by a look at the window, so each state the user could see is
// recorded. Paths that end the program are in InstallerProcess_test.cpp.
#include "installer/VELInstallerWindow.h"

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>

#include "platform/appkit/NSApplication.h"
#include "tests/installer/InstallerTestSupport.h"

using namespace vel;
using fnd::Value;

namespace {

// What the user can see at one moment. The defaulted == lets run() record a snapshot only when
// something changed.
struct Snapshot {
  std::string status;
  bool barHidden;
  bool indeterminate;
  bool animating;
  double value;
  bool quitHidden;
  bool operator==(const Snapshot&) const = default;
};

// SetUp serves a real package, built by makePackage, at pkg/Quave.pkg. The application's counters
// grow across the whole process, so they are read here and the tests compare against them.
class VELInstallerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.writeFile("pkg/Quave.pkg", itest::makePackage(sandbox.root, "/usr/bin/true", ""));
    attentionBefore = appkit::NSApplication::sharedApplication().userAttentionRequestCount();
    terminateBefore = appkit::NSApplication::sharedApplication().terminateRequestCount();
  }
  // Writes the feed at kFeedPath, the file the window's feed URL (QUAVE_TEST_FEED_URL) points at.
  void feed(const std::string& json) { server.writeFile(itest::kFeedPath, json); }

  Snapshot snap() const {
    auto bar = window->progressView();
    return {window->statusText()->stringValue(),
            bar->isHidden(),
            bar->isIndeterminate(),
            bar->isAnimating(),
            bar->doubleValue(),
            window->quitButton()->isHidden()};
  }
  // Loads the window (which starts the flow) and follows it until `done`.
  void run(const std::function<bool()>& done) {
    std::string error;
    // Loading the window from the Qt resource starts the flow, so the first snapshot is taken
    // before any queue job runs. The cast fails, stopping the test, if the file's window is not a
    // VELInstallerWindow.
    auto loaded = appkit::NSNib::loadWindow(":/MainNib.ui", &error);
    ASSERT_TRUE(loaded) << error;
    window = std::dynamic_pointer_cast<VELInstallerWindow>(loaded);
    ASSERT_TRUE(window);
    history.push_back(snap());
    // The predicate runs after every main-queue job, so each distinct state lands in history
    // before done() is asked.
    bool finished = itest::runMainQueueUntil([&] {
      Snapshot s = snap();
      if (!(s == history.back())) history.push_back(s);
      return done();
    });
    EXPECT_TRUE(finished) << "last status: " << history.back().status;
  }
  bool sawStatus(const std::string& status) const {
    for (const auto& s : history) {
      if (s.status == status) return true;
    }
    return false;
  }
  // The pointer points into history, so it is only valid until history is next changed (push_back
  // or clear).
  const Snapshot* firstWithStatus(const std::string& status) const {
    for (const auto& s : history) {
      if (s.status == status) return &s;
    }
    return nullptr;
  }
  // Counts since SetUp, or since the last reset in the failure loop.
  int attentionRequests() const {
    return appkit::NSApplication::sharedApplication().userAttentionRequestCount() - attentionBefore;
  }
  int terminateRequests() const {
    return appkit::NSApplication::sharedApplication().terminateRequestCount() - terminateBefore;
  }

  itest::TestServer& server = itest::TestServer::shared();
  itest::Sandbox sandbox;
  std::shared_ptr<VELInstallerWindow> window;
  std::vector<Snapshot> history;
  int attentionBefore = 0;
  int terminateBefore = 0;
};

}  // namespace

// feedJSON(url, false, true) gives a feed without auto-launch that does show the version, so the
// status reads "Downloading Quave - 2.1". Success raises one attention request, no quit request
// and no alert, and leaves the quit button showing.
TEST_F(VELInstallerWindowTest, SuccessfulInstallWithoutAutoLaunchOffersTheQuitButton) {
  feed(itest::feedJSON(server.url("pkg/Quave.pkg"), false, true));
  itest::AlertAnswerer answerer;
  testing::internal::CaptureStderr();
  run([&] { return !window->quitButton()->isHidden(); });
  std::string log = testing::internal::GetCapturedStderr();

  // Every state of the flow in order, from the one awakeFromNib leaves.
  EXPECT_EQ(history.front().status, "Loading...");
  EXPECT_TRUE(history.front().quitHidden);
  EXPECT_FALSE(history.front().barHidden);
  // Busy while the feed loads, then a percentage from 0 while downloading.
  EXPECT_TRUE(history.front().indeterminate);
  EXPECT_TRUE(history.front().animating);
  const Snapshot* downloading = firstWithStatus("Downloading Quave - 2.1");
  ASSERT_TRUE(downloading);
  EXPECT_FALSE(downloading->indeterminate);
  EXPECT_FALSE(downloading->animating);
  const Snapshot* installing = firstWithStatus("Installing Quave");
  ASSERT_TRUE(installing);
  EXPECT_TRUE(installing->indeterminate);
  EXPECT_TRUE(installing->animating);
  const Snapshot& last = history.back();
  EXPECT_EQ(last.status, "Successfully installed Quave");
  EXPECT_TRUE(last.barHidden);
  EXPECT_FALSE(last.quitHidden);

  // Progress only rises, within 0..100, and reaches 100 before installing.
  double previous = 0;
  // previous starts at 0, so the first download value must be at least 0. It ends as the last
  // value seen while downloading, which must be 100.
  for (const auto& s : history) {
    if (s.status != "Downloading Quave - 2.1") continue;
    EXPECT_GE(s.value, previous);
    EXPECT_LE(s.value, 100.0);
    previous = s.value;
  }
  EXPECT_EQ(previous, 100.0);

  EXPECT_TRUE(answerer.seen.empty());
  EXPECT_EQ(attentionRequests(), 1);
  EXPECT_EQ(terminateRequests(), 0);
  EXPECT_TRUE(itest::fileExists(sandbox.dataHome + "/Quave/bin/quave"));
  for (const char* line : {"Quave: https://127.0.0.1:", "product: Quave - 2.1",
                           "Progress is 100.00", "Downlaoded", "Install complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(VELInstallerWindowTest, WithoutDisplayVersionTheProductNameStandsAlone) {
  feed(itest::feedJSON(server.url("pkg/Quave.pkg"), false, false));
  run([&] { return !window->quitButton()->isHidden(); });
  EXPECT_TRUE(sawStatus("Downloading Quave"));
  EXPECT_FALSE(sawStatus("Downloading Quave - 2.1"));
  EXPECT_EQ(history.back().status, "Successfully installed Quave");
}

// The manager reports -1 for an unknown length. The window must show a busy, animated bar instead,
// and the bar's value must not go below 0.
TEST_F(VELInstallerWindowTest, UnknownLengthShowsABusyBarWhileDownloading) {
  feed(itest::feedJSON(server.url("nolength/pkg/Quave.pkg"), false, false));
  run([&] { return !window->quitButton()->isHidden(); });
  for (const auto& s : history) {
    if (s.status == "Downloading Quave") {
      EXPECT_GE(s.value, 0.0);
    }
  }
  bool busyWhileDownloading = false;
  for (const auto& s : history) {
    busyWhileDownloading |= s.status == "Downloading Quave" && s.indeterminate && s.animating;
  }
  EXPECT_TRUE(busyWhileDownloading);
}

// Each failure: a breadcrumb line, then the one alert whose button quits, with a sentence that
// says why; the window keeps the state it had when the failure arrived.
TEST_F(VELInstallerWindowTest, FailuresEndInTheQuitAlert) {
  // toHttp builds a redirect on the test server to the same path over plain HTTP on the same port.
  // Each case names its setup, the start of the breadcrumb and of the alert text, the status
  // showing at the failure and the attention requests expected: 1 only when the install itself
  // fails.
  server.writeFile("pkg/Broken.pkg", "not a package");
  auto toHttp = [&](const std::string& path) {
    return server.url("redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                      "%2F" + path);
  };
  const std::string insecure =
      "redirected to the insecure address http://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string breadcrumb;
    std::string informative;  // its start; every one ends in " Please try again later."
    std::string statusAtFailure;
    int attention;
  } cases[] = {
      {"feed missing", [&] { std::filesystem::remove(server.root() + "/" + itest::kFeedPath); },
       "Could not load feed with error: ",
       "The version feed could not be loaded: the server answered with HTTP status 404.",
       "Loading...", 0},
      {"feed not an object", [&] { feed("[\"Quave\"]"); }, "Could not load feed with error: ",
       "The version feed is not a JSON object.", "Loading...", 0},
      {"package 404", [&] { feed(itest::feedJSON(server.url("pkg/Gone.pkg"), false, true)); },
       "Could not download installer with error: ",
       "The package could not be downloaded: the server answered with HTTP status 404.",
       "Downloading Quave - 2.1", 0},
      // The package installer's reason follows the installation error's fixed sentence.
      {"package unusable",
       [&] { feed(itest::feedJSON(server.url("pkg/Broken.pkg"), true, false)); },
       "Could not install with error: ", "Installation could not be completed. The ",
       "Installing Quave", 1},
      // HTTPS only: a feed or package address that redirects to plain HTTP is not followed.
      {"feed redirected to http",
       [&] {
         feed(itest::feedJSON(server.url("pkg/Quave.pkg"), false, false));
         // The feed itself is valid, but the window is pointed at a redirect to plain HTTP. The
         // loop puts the saved URL back before the next case.
         setenv("QUAVE_TEST_FEED_URL", toHttp(itest::kFeedPath).c_str(), 1);
       },
       "Could not load feed with error: ",
       "The version feed could not be loaded. The server at 127.0.0.1 " + insecure +
           "watch/customer-trial/version.json, which was refused.",
       "Loading...", 0},
      {"package redirected to http",
       [&] { feed(itest::feedJSON(toHttp("pkg/Quave.pkg"), true, false)); },
       "Could not download installer with error: ",
       "The package could not be downloaded. The server at 127.0.0.1 " + insecure +
           "pkg/Quave.pkg, which was refused.",
       "Downloading Quave", 0},
  };
  // QUAVE_TEST_FEED_URL must be set when the test starts; its value is saved so every case, and
  // the end of the test, can restore it.
  const std::string feedURL = getenv("QUAVE_TEST_FEED_URL");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    history.clear();
    // History and counters are reset per case, so each case's checks only see its own run.
    attentionBefore = appkit::NSApplication::sharedApplication().userAttentionRequestCount();
    terminateBefore = appkit::NSApplication::sharedApplication().terminateRequestCount();
    setenv("QUAVE_TEST_FEED_URL", feedURL.c_str(), 1);
    c.prepare();
    itest::AlertAnswerer answerer;
    testing::internal::CaptureStderr();
    // Stops once the alert was answered and a quit was requested, because every failure ends with
    // both.
    run([&] { return !answerer.seen.empty() && terminateRequests() > 0; });
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Could not complete installation");
    const std::string& informative = answerer.seen[0].informativeText;
    const std::string later = " Please try again later.";
    EXPECT_EQ(informative.substr(0, c.informative.size()), c.informative) << informative;
    // The length is asserted first because substr throws when its start lies beyond the string's
    // end.
    ASSERT_GE(informative.size(), c.informative.size() + later.size()) << informative;
    EXPECT_EQ(informative.substr(informative.size() - later.size()), later) << informative;
    EXPECT_EQ(answerer.seen[0].buttons, std::vector<std::string>{"Quit Installation"});
    EXPECT_EQ(answerer.seen[0].icon, 2);  // warning
    EXPECT_EQ(terminateRequests(), 1);
    EXPECT_EQ(attentionRequests(), c.attention);
    EXPECT_EQ(history.back().status, c.statusAtFailure);
    EXPECT_TRUE(history.back().quitHidden);
    // The failure's text is the newest breadcrumb, an error log line.
    Value crumb = itest::newestBreadcrumb();
    EXPECT_EQ(crumb["category"].string(), "log");
    EXPECT_EQ(crumb["level"].string(), "error");
    EXPECT_EQ(crumb["message"].string().substr(0, c.breadcrumb.size()), c.breadcrumb)
        << crumb.description();
    // When the failure came after the feed loaded (download or install), the log must hold
    // "Downlaoded", whether the download succeeded or not.
    if (c.statusAtFailure != "Loading...") {
      // "Downlaoded" comes first, whatever the download's outcome.
      EXPECT_NE(log.find("Downlaoded"), std::string::npos) << log;
    }
  }
  // Restores the original feed URL, which the redirect case overrode, for the tests that follow.
  setenv("QUAVE_TEST_FEED_URL", feedURL.c_str(), 1);
}
