// The installer's dealings with applications as a whole: a running player, launching the
// installed one, ending the installer, crash reporting. Main thread only; no state.
#pragma once

#include <memory>
#include <string>

#include "platform/appkit/NSWorkspace.h"

namespace vel {

class VELAppUtils {
 public:
  // Asks the user to quit the first running instance of the player, if there is one.
  static void checkandCloseApplicationWithBundleID(const std::string& bundleId,
                                                   const std::string& appName);
  // The modal request; on its button the application is asked to terminate. Does not wait for it.
  static void closeRunningApplication(const std::shared_ptr<appkit::NSRunningApplication>& app,
                                      const std::string& productName);
  // Launches the player, then quits the installer whether or not the launch worked.
  static void startAppWithBundleID(const std::string& bundleId);
  static void quitApp();
  static void setupVigil();
};

}  // namespace vel
