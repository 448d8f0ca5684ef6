// The installer's dealings with applications as a whole: a running player, launching the
// installed one, ending the installer, crash reporting. Main thread only; no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/NSWorkspace.h"

namespace vel {

class VELAppUtils {
 public:
  // How long the installer waits for copies of the player it asked to quit.
  static constexpr double kQuitWaitSeconds = 10;

  // When the player is running (one copy or more), asks the user to quit it; every copy gets
  // the request. Returns the copies that were running.
  static std::vector<std::shared_ptr<appkit::NSRunningApplication>>
  checkandCloseApplicationWithBundleID(const std::string& bundleId, const std::string& appName);
  // The modal request; on its button every one of the applications is asked to terminate. Does
  // not wait for them (see waitForApplicationsToQuit).
  static void closeRunningApplication(
      const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& apps,
      const std::string& productName);
  // Waits up to `seconds` until every one of the applications has ended; returns those still
  // running then (empty: all gone). Any thread.
  static std::vector<std::shared_ptr<appkit::NSRunningApplication>> waitForApplicationsToQuit(
      const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& apps, double seconds);
  // After an install: when a copy of the player still runs (one of `earlier` that ignored the
  // request to quit, or one started meanwhile), tells the user that it runs the earlier version.
  // True if it did.
  static bool warnIfApplicationStillRunning(
      const std::string& bundleId, const std::string& productName,
      const std::vector<std::shared_ptr<appkit::NSRunningApplication>>& earlier);
  // Launches the player, then quits the installer whether or not the launch worked.
  static void startAppWithBundleID(const std::string& bundleId);
  static void quitApp();
  static void setupVigil();
};

}  // namespace vel
