/*
 * Builds the shared fixtures of the installer tests. One process-wide HTTPS server publishes its
 * feed URL and certificate authority through environment variables that child processes inherit.
 * Each Sandbox points home, XDG and temp variables into a fresh directory and puts the old values
 * back when it is destroyed. makePackage and feedJSON produce bytes that tests place on the
 * server, and runInstaller starts the test driver in a shell and collects its output and end
 * status. AlertAnswerer polls visible message boxes on a timer, records each one and presses a
 * button.
 */
#include "tests/installer/InstallerTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/CrashTime/VigilBreadcrumbsCrashTime.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/URLSession.h"

namespace itest {

namespace fs = std::filesystem;

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'
// and the shell reads it as one word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

TestServer::TestServer() : server_(std::make_unique<testsupport::HttpsServer>()) {
  // Everything of this server is private to this test program: its folder, a certificate
  // authority made for it, and a port the kernel picks.
  if (server_->port() == 0) throw std::runtime_error("the test server did not start");
  // The installer under test, in this process and in the child processes it starts, reads these.
  setenv("QUAVE_TEST_FEED_URL", url(kFeedPath).c_str(), 1);
  setenv("QUAVE_TEST_CA_BUNDLE", caPath().c_str(), 1);
  // The shared instance is never deleted, so this hook is what stops the server when the program
  // exits.
  std::atexit([] { TestServer::shared().stop(); });
}

TestServer& TestServer::shared() {
  // The first call builds the server and sets the variables, so it must happen before any
  // installer child is started.
  static TestServer* server = new TestServer();
  return *server;
}

void TestServer::stop() {
  server_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return server_->url("/" + path);
}

void TestServer::writeFile(const std::string& path, const std::string& content) const {
  server_->serve(path, content);
}

// Asks the server's own hits/ counter endpoint, trusting its CA; -1 when no body arrives, and stoi
// throws on a non-numeric body.
int TestServer::hits(const std::string& path) const {
  auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
  config.setAdditionalCABundlePath(caPath());
  fnd::URLRequest request(*fnd::URL::URLWithString(url("hits/" + path)));
  fnd::URLResponsePtr response;
  fnd::OptionalError error;
  auto body = fnd::URLConnection::sendSynchronousRequest(request, &response, &error, config);
  if (!body) return -1;
  return std::stoi(std::string(body->begin(), body->end()));
}

fnd::Value newestBreadcrumb() {
  char path[VIGIL_BREADCRUMB_PATH_SIZE];
  // The current count numbers the newest breadcrumb file; an empty Value comes back when no path
  // can be formed.
  if (!vigilbc_pathForNumber(vigilbc_count(), path, sizeof path)) return {};
  std::string text = readFile(path);
  return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
}

static const char* const kSandboxVars[] = {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                                           "XDG_CACHE_HOME", "TMPDIR"};

Sandbox::Sandbox() {
  // The program's server outlives every sandbox: it is started before the first one points
  // TMPDIR into itself, or its files would go when that sandbox does.
  TestServer::shared();
  for (const char* name : kSandboxVars) {
    const char* v = getenv(name);
    // "\x01" marks a variable that was unset, so the destructor unsets it again instead of setting
    // it to an empty string.
    saved_.emplace_back(name, v ? v : std::string("\x01"));
  }
  root = testsupport::makeTempDir("installer-home");
  if (root.empty()) throw std::runtime_error("mkdtemp failed");
  home = root + "/home";
  dataHome = home + "/.local/share";
  tmp = root + "/tmp";
  fs::create_directories(dataHome);
  fs::create_directories(tmp);
  fs::create_directories(root + "/system-share");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  setenv("XDG_DATA_DIRS", (root + "/system-share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
}

Sandbox::~Sandbox() {
  for (auto& [name, value] : saved_) {
    if (value == "\x01")
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  // The tree goes only after the variables point away from it.
  testsupport::removeTree(root);
}

InstallerRun runInstaller(const Sandbox& sandbox, const std::vector<std::string>& environment) {
  // exec makes the shell's exit status the status of the env and timeout chain; timeout ends a
  // hung driver after 120 s, stderr goes to a file in the sandbox, and only stdout is read here.
  std::string cmd = "exec env QT_QPA_PLATFORM=offscreen";
  for (const std::string& setting : environment) cmd += " " + shellQuote(setting);
  cmd += " timeout 120 " + shellQuote(INSTALLER_TEST_DRIVER_PATH) + " 2>" +
         shellQuote(sandbox.root + "/stderr.txt");
  InstallerRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, p)) r.out += buffer;
  int status = pclose(p);
  // After a signal exitStatus stays -1 and termSignal holds the signal.
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.termSignal = WTERMSIG(status);  // timeout passes on the signal its command died of
  }
  return r;
}

std::string makePackage(const std::string& workDir, const std::string& program,
                        const std::string& args) {
  fs::path stage = fs::path(workDir) / "pkgstage";
  // The stage is rebuilt on each call, so files from an earlier package never end up in the
  // archive.
  fs::remove_all(stage);
  fs::create_directories(stage / "Quave/bin");
  fs::create_directories(stage / "applications");
  fs::copy_file(program, stage / "Quave/bin/quave");
  // Mode 0755: the installed player must be runnable by the installer.
  fs::permissions(stage / "Quave/bin/quave", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  std::ofstream(stage / "applications/com.example.Quave.desktop")
      << "[Desktop Entry]\nType=Application\nName=Quave\n"
      << "Exec=@XDG_DATA_HOME@/Quave/bin/quave " << args << "\n";
  std::string archive = workDir + "/package.tar.gz";
  std::string cmd = "tar -czf " + shellQuote(archive) + " -C " + shellQuote(stage.string()) +
                    " Quave applications";
  if (system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
  return readFile(archive);
}

std::string feedJSON(const std::string& pkgUrl, bool autoLaunch, bool displayVersion,
                     const std::string& version) {
  // Values go in unescaped, so version and pkgUrl must not contain quotes; feedJSON(u, true,
  // false) ends with "autoLaunch": true, "displayVersion": false}.
  return std::string("{\"product\": \"Quave\", \"bundleId\": \"com.example.Quave\", ") +
         "\"version\": \"" + version + "\", \"pkgUrl\": \"" + pkgUrl +
         "\", \"autoLaunch\": " + (autoLaunch ? "true" : "false") +
         ", \"displayVersion\": " + (displayVersion ? "true" : "false") + "}";
}

// A button's text as the user reads it: Qt takes a single "&" as a shortcut marker (not shown)
// and shows "&&" as "&".
static std::string shownText(const QString& text) {
  std::string raw = text.toStdString(), shown;
  // "Save && &Quit" becomes "Save & Quit"; a lone trailing "&" is dropped.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      shown += raw[i];
    } else if (i + 1 < raw.size() && raw[i + 1] == '&') {
      shown += '&';
      ++i;
    }
  }
  return shown;
}

struct AlertAnswerer::Impl {
  QTimer timer;
};

AlertAnswerer::AlertAnswerer(int buttonIndex) : impl_(new Impl) {
  // Every 20 ms tick handles at most one visible alert, because the loop returns after the first
  // one.
  QObject::connect(&impl_->timer, &QTimer::timeout, [this, buttonIndex] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      SeenAlert alert;
      alert.text = box->text().toStdString();
      alert.informativeText = box->informativeText().toStdString();
      alert.icon = box->icon();
      QList<QAbstractButton*> buttons = box->buttons();
      // Buttons in the order the alert added them (one role keeps the layout order).
      std::sort(buttons.begin(), buttons.end(),
                [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
      for (auto* b : buttons) alert.buttons.push_back(shownText(b->text()));
      alert.title = box->windowTitle().toStdString();
      seen.push_back(alert);
      // If the index is past the last button, the alert is recorded but stays open, and it is
      // recorded again on every later tick.
      if (buttonIndex < buttons.size()) buttons[buttonIndex]->click();
      return;
    }
  });
  impl_->timer.start(20);
}

AlertAnswerer::~AlertAnswerer() {
  delete impl_;
}

bool runMainQueueUntil(const std::function<bool()>& done, double timeoutSeconds) {
  // A condition that already holds returns at once without running any main-queue job.
  if (done()) return true;
  return fnd::RunLoop::runUntil(done, timeoutSeconds);
}

}  // namespace itest
