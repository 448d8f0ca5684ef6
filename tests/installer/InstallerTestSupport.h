// Shared pieces of the installer tests: the local HTTPS server, a throw-away home for each test,
// packages, and an alert answerer that presses a button of every alert the code under test opens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "tests/support/Files.h"
#include "tests/support/HttpsServer.h"

namespace itest {

// The loopback HTTPS server of this test program: its own port (picked by the kernel) and its
// own certificate authority. Starting it points the test builds of the installer at it, in this
// process and in the processes it starts (QUAVE_TEST_FEED_URL, QUAVE_TEST_CA_BUNDLE).
class TestServer {
 public:
  static TestServer& shared();
  std::string url(const std::string& path) const;  // path without the leading "/"
  // Writes a file under the served directory (folders made as needed).
  void writeFile(const std::string& path, const std::string& content) const;
  // How many GET requests reached "/path" so far.
  int hits(const std::string& path) const;
  std::string root() const { return server_->root(); }
  std::string caPath() const { return server_->caFile(); }
  int port() const { return server_->port(); }
  void stop();

 private:
  TestServer();
  std::unique_ptr<testsupport::HttpsServer> server_;
};

inline constexpr const char* kFeedPath = "watch/customer-trial/version.json";

// A private HOME, XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CACHE_HOME and TMPDIR for one test; the
// previous values come back when it goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  std::string root, home, dataHome, tmp;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A player package: Quave/bin/quave (a copy of `program`) and its desktop entry
// applications/com.example.Quave.desktop running "quave <args>". Returns the archive's bytes.
std::string makePackage(const std::string& workDir, const std::string& program,
                        const std::string& args);
// A feed JSON text for the usual test player.
std::string feedJSON(const std::string& pkgUrl, bool autoLaunch, bool displayVersion,
                     const std::string& version = "2.1");

struct SeenAlert {
  std::string text;
  std::string informativeText;
  std::vector<std::string> buttons;  // as shown (shortcut markers taken out)
  std::string title;
  int icon = 0;  // QMessageBox::Icon
};

// While alive, answers every alert by pressing the button at `buttonIndex`, and keeps what it saw.
class AlertAnswerer {
 public:
  explicit AlertAnswerer(int buttonIndex = 0);
  ~AlertAnswerer();
  std::vector<SeenAlert> seen;

 private:
  struct Impl;
  Impl* impl_;
};

// The newest breadcrumb this process wrote, parsed; none when there is none.
fnd::Value newestBreadcrumb();

// One run of the installer program (the test driver, see installer_test_driver.cpp) with the
// sandbox's home, offscreen; `environment` adds NAME=value settings for this run only.
struct InstallerRun {
  int exitStatus = -1;  // -1 when it did not exit
  int termSignal = 0;   // the signal that ended it, if one did
  std::string out;      // what the driver saw (ALERT, STATUS and QUIT lines)
};
InstallerRun runInstaller(const Sandbox& sandbox, const std::vector<std::string>& environment = {});

// Runs main-queue jobs until done() is true (checked after every job); false on time-out.
bool runMainQueueUntil(const std::function<bool()>& done, double timeoutSeconds = 30);

using testsupport::fileExists;
using testsupport::readFile;
std::string shellQuote(const std::string& s);

}  // namespace itest
