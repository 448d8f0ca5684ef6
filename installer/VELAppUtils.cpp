#include "installer/VELAppUtils.h"

#include "installer/VELConstants.h"
#include "installer/Vigil.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Format.h"

namespace vel {

void VELAppUtils::checkandCloseApplicationWithBundleID(const std::string& bundleId,
                                                       const std::string& appName) {
  auto running = appkit::NSRunningApplication::runningApplicationsWithBundleIdentifier(bundleId);
  if (!running.empty()) closeRunningApplication(running.front(), appName);
}

void VELAppUtils::closeRunningApplication(const std::shared_ptr<appkit::NSRunningApplication>& app,
                                          const std::string& productName) {
  appkit::NSAlert alert;
  alert.setMessageText("Quit and continue installation");
  alert.setInformativeText(
      fnd::format("%@ is currently running. Please close the application to continue installation.",
                  productName));
  alert.addButtonWithTitle("Quit & Install");
  alert.setAlertStyle(appkit::NSInformationalAlertStyle);
  if (alert.runModal() == appkit::NSAlertFirstButtonReturn) app->terminate();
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
