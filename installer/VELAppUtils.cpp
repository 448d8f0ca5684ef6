#include "installer/VELAppUtils.h"

#include <chrono>
#include <thread>

#include "installer/VELConstants.h"
#include "installer/Vigil.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace vel {

void VELAppUtils::checkandCloseApplicationWithBundleID(const std::string& bundleId,
                                                       const std::string& appName) {
  auto running = appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
  if (!running.empty()) closeRunningApplication(running, appName);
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

std::vector<std::shared_ptr<appkit::NSRunningApplication>> VELAppUtils::waitForApplicationsToQuit(
    const std::string& bundleId, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto running = appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool VELAppUtils::warnIfApplicationStillRunning(const std::string& bundleId,
                                                const std::string& productName) {
  auto running = appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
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

// Crash reporting arrives with the Vigil client; until then there is nothing to set up.
void VELAppUtils::setupVigil() {}

}  // namespace vel
