#include "installer/VELAppUtils.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Vigil/Vigil.h"
#include "installer/VELConstants.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace vel {

std::vector<std::shared_ptr<appkit::NSRunningApplication>>
VELAppUtils::checkandCloseApplicationWithBundleID(const std::string& bundleId,
                                                  const std::string& appName) {
  auto running = appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
  if (!running.empty()) closeRunningApplication(running, appName);
  return running;
}

void VELAppUtils::closeRunningApplication(
    const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& apps,
    const std::string& productName) {
  appkit::NSAlert alert;
  alert.setMessageText("Quit and continue installation");
  alert.setInformativeText(
      fnd::format("%@ is currently running. Please close the application to continue installation.",
                  productName));
  alert.addButtonWithTitle("Quit & Install");
  alert.setAlertStyle(appkit::NSInformationalAlertStyle);
  if (alert.runModal() != appkit::NSAlertFirstButtonReturn) return;
  // Every copy: one left running would go on with the old version after the install.
  for (const auto& app : apps) app->terminate();
}

namespace {

std::vector<std::shared_ptr<appkit::NSRunningApplication>> stillRunning(
    const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& apps) {
  std::vector<std::shared_ptr<appkit::NSRunningApplication>> left;
  for (const auto& app : apps) {
    if (!app->isTerminated()) left.push_back(app);
  }
  return left;
}

}  // namespace

std::vector<std::shared_ptr<appkit::NSRunningApplication>> VELAppUtils::waitForApplicationsToQuit(
    const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& apps, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = stillRunning(apps);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool VELAppUtils::warnIfApplicationStillRunning(
    const std::string& bundleId, const std::string& productName,
    const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& earlier) {
  // The earlier copies are followed by process: an install that replaced the player's folder
  // moved their program file away, so a lookup by bundle identifier no longer finds them.
  auto running = stillRunning(earlier);
  for (const auto& app :
       appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId)) {
    bool known = std::any_of(running.begin(), running.end(), [&](const auto& r) {
      return r->processIdentifier() == app->processIdentifier();
    });
    if (!known) running.push_back(app);
  }
  if (running.empty()) return false;
  fnd::consoleLog("%@ is still running (process %d) after the install", productName,
                  static_cast<int>(running.front()->processIdentifier()));
  appkit::NSAlert alert;
  alert.setMessageText(fnd::format("%@ is still running", productName));
  alert.setInformativeText(fnd::format(
      "%@ was installed, but a copy of it that is still open runs the earlier version. Quit %@ "
      "and open it again to use the new version.",
      productName, productName));
  alert.addButtonWithTitle("OK");
  alert.setAlertStyle(appkit::NSInformationalAlertStyle);
  alert.runModal();
  return true;
}

void VELAppUtils::startAppWithBundleID(const std::string& bundleId) {
  appkit::NSWorkspace::sharedWorkspace().launchAppWithBundleIdentifier(
      bundleId, appkit::NSWorkspaceLaunchDefault, nullptr, nullptr);
  quitApp();
}

void VELAppUtils::quitApp() {
  appkit::NSApplication::sharedApplication().terminate(nullptr);
}

// Installs crash reporting with the compiled-in DSN and sends the reports of earlier runs; the
// sends wait for the Vigil host on their own, so the window never waits for them.
void VELAppUtils::setupVigil() {
  Vigil::setAdditionalCABundlePath(VELConstants::extraCABundlePath());
  Vigil::installWithDsn(VELConstants::vigilURL());
}

}  // namespace vel
