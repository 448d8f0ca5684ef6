/*
 * Drives the installer window. The nib loader builds it through a registered factory and hands it
 * its outlets by name. awakeFromNib checks that URL sessions can work, then loads the feed;
 * feedLoadedWithData chains the download, the install and the launch through nested completions.
 * Each completion captures a shared pointer to the window, so the window stays alive until the
 * last stage reports. The status text and the progress bar change at each stage, and any error
 * goes to showError, whose alert quits the app.
 */
#include "installer/VELInstallerWindow.h"

#include <curl/curl.h>

#include "Vigil/Vigil.h"
#include "installer/VELAppUtils.h"
#include "installer/VELConstants.h"
#include "installer/VELFeedLoader.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace vel {

namespace {

// Runs at static initialization, so any nib naming the class "VELInstallerWindow" gets a window
// built by this factory.
const bool registered = appkit::NSNib::registerWindowClass(
    "VELInstallerWindow", [] { return std::make_shared<VELInstallerWindow>(); });

// URL sessions need a TLS-capable transfer library; without one nothing can be fetched.
bool urlSessionsAvailable() {
  // CURL_VERSION_SSL is set only when the linked libcurl was built with TLS support; a null info
  // also counts as unsupported.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_SSL) != 0;
}

// A feed text for "%@": absent prints "(null)".
fnd::Value text(const std::optional<std::string>& s) {
  return s ? fnd::Value(*s) : fnd::Value();
}

}  // namespace

void VELInstallerWindow::connectOutlet(const std::string& name,
                                       const std::shared_ptr<appkit::NSView>& view) {
  if (name == "progressView") {
    // dynamic_pointer_cast gives null for a view of another type, which leaves the weak outlet
    // empty; that is why every getter result is checked before use.
    progressView_ = std::dynamic_pointer_cast<appkit::NSProgressIndicator>(view);
  } else if (name == "statusText") {
    statusText_ = std::dynamic_pointer_cast<appkit::NSTextField>(view);
  } else if (name == "quitButton") {
    quitButton_ = std::dynamic_pointer_cast<appkit::NSButton>(view);
  }
}

void VELInstallerWindow::performAction(const std::string& selector, appkit::NSView& sender) {
  // Only the quit button's selector is handled; any other action is ignored.
  if (selector == "quitAction:") quitAction(&sender);
}

void VELInstallerWindow::setStatus(const std::string& text) {
  if (auto status = statusText()) status->setStringValue(text);
}

void VELInstallerWindow::awakeFromNib() {
  appkit::NSWindow::awakeFromNib();
  VELAppUtils::setupVigil();
  auto& app = appkit::NSApplication::sharedApplication();
  int terminateRequests = app.terminateRequestCount();
  doCompatabilityCheck();
  // The unsupported-system alert quits; nothing more may start once that is under way.
  if (app.terminateRequestCount() != terminateRequests) return;
  setStatus("Loading...");
  // Busy while the feed loads, so a slow or silent server does not look like a hung program.
  animateProgress(true);
  // The window must already be owned by a shared pointer, which the registered factory's
  // make_shared ensures; the capture keeps it alive while the feed loads.
  auto self = std::static_pointer_cast<VELInstallerWindow>(shared_from_this());
  VELFeedLoader::loadFeedFromURL(
      VELConstants::getFeedURL(),
      [self](std::shared_ptr<VELFeedData> feed, const fnd::OptionalError& error) {
        if (feed) {
          self->feedLoadedWithData(feed);
          return;
        }
        // The line is logged even when the missing feed came with no error; in that case no alert
        // appears and the window stays in its busy Loading state.
        Vigil::logError(fnd::format("Could not load feed with error: %@", error));
        if (error) self->showError(*error);
      });
}

void VELInstallerWindow::doCompatabilityCheck() {
  if (urlSessionsAvailable()) return;
  auto alert = appkit::NSAlert::alertWithMessageText(
      "Unsupported OS version", "Ok", std::nullopt, std::nullopt,
      "Sorry but your version of OSX is not supported, please upgrade to a newer version.");
  // runModal blocks until the user presses Ok, and only then is the quit requested.
  alert->runModal();
  VELAppUtils::quitApp();
}

std::string VELInstallerWindow::productNameFromData(const VELFeedData& feed) const {
  // For product "Quave" and version "2.1" this gives "Quave - 2.1"; without displayVersion it
  // gives just "Quave".
  if (feed.displayVersion())
    return fnd::format("%@ - %@", text(feed.product()), text(feed.version()));
  return fnd::format("%@", text(feed.product()));
}

void VELInstallerWindow::feedLoadedWithData(const std::shared_ptr<VELFeedData>& feed) {
  std::string name = productNameFromData(*feed);
  fnd::consoleLog("product: %@", name);
  setStatus(fnd::format("Downloading %@", name));
  if (auto bar = progressView()) {
    // From the busy bar of the feed's load to the download's percentage.
    bar->stopAnimation(nullptr);
    bar->setIndeterminate(false);
    bar->setDoubleValue(0);
  }
  appkit::NSApplication::sharedApplication().activateIgnoringOtherApps(true);
  // Kept in a member so that the install step and the final check for running players reach the
  // same manager.
  installManager_ = VELInstallationManager::initWithFeedData(feed);

  auto self = std::static_pointer_cast<VELInstallerWindow>(shared_from_this());
  auto progress = [self](double progress) {
    fnd::consoleLog("Progress is %.2f", progress);
    auto bar = self->progressView();
    if (!bar) return;
    // The manager passes -1 when the size is unknown; the bar is switched to busy only once, not
    // on every report.
    if (progress < 0) {
      // The server did not say how big the package is: a busy bar instead of a percentage.
      if (!bar->isIndeterminate()) self->animateProgress(true);
      return;
    }
    bar->setDoubleValue(progress);
    bar->updateLayer();
  };
  // The downloaded path is ignored because the manager keeps the package location itself; feed is
  // captured so its texts stay available for the later stages.
  auto completion = [self, feed](const std::optional<std::string>&,
                                 const fnd::OptionalError& error) {
    fnd::consoleLog("Downlaoded");
    if (error) {
      Vigil::logError(fnd::format("Could not download installer with error: %@", error));
      self->showError(*error);
      return;
    }
    // A busy bar during the install, since the install step reports no percentage.
    self->animateProgress(true);
    self->setStatus(fnd::format("Installing %@", text(feed->product())));
    // Called from the download completion, which the manager runs on the main queue, so
    // startInstallWithCompletion's main-thread, after-success precondition holds.
    self->installManager_->startInstallWithCompletion([self,
                                                       feed](const fnd::OptionalError& error) {
      // Asked on success and failure alike, before either outcome is shown.
      appkit::NSApplication::sharedApplication().requestUserAttention(appkit::NSCriticalRequest);
      if (error) {
        Vigil::logError(fnd::format("Could not install with error: %@", error));
        self->showError(*error);
        return;
      }
      // A copy that did not quit runs the earlier version; the user hears of it.
      VELAppUtils::warnIfApplicationStillRunning(feed->bundleId().value_or(""),
                                                 feed->product().value_or(""),
                                                 self->installManager_->playersAtInstall());
      if (feed->autoLaunch()) {
        self->setStatus(fnd::format("Launching %@", text(feed->product())));
        VELAppUtils::startAppWithBundleID(feed->bundleId().value_or(""));
      } else {
        self->setStatus(fnd::format("Successfully installed %@", text(feed->product())));
        // Without auto-launch the finished state is shown: the bar is hidden and the Quit button
        // is revealed.
        if (auto bar = self->progressView()) bar->setHidden(true);
        if (auto button = self->quitButton()) button->setHidden(false);
      }
      fnd::consoleLog("Install complete");
    });
  };
  installManager_->startDownloadWithCompletion(completion, progress);
}

void VELInstallerWindow::animateProgress(bool animate) {
  auto bar = progressView();
  if (!bar) return;
  // Either way the bar ends up indeterminate; only feedLoadedWithData turns it back into a
  // percentage bar.
  bar->setIndeterminate(true);
  bar->setUsesThreadedAnimation(true);
  if (animate) {
    bar->startAnimation(nullptr);
  } else {
    bar->stopAnimation(nullptr);
  }
}

void VELInstallerWindow::showError(const fnd::Error& error) {
  // A new alert is made each time, and runModal blocks the main thread until it is dismissed.
  appkit::NSAlert alert;
  alert.setMessageText("Could not complete installation");
  alert.setInformativeText(fnd::format("%@ Please try again later.", error.localizedDescription()));
  alert.addButtonWithTitle("Quit Installation");
  alert.setAlertStyle(appkit::NSWarningAlertStyle);
  // The alert has a single button, so dismissing it with that button returns the first-button code
  // and quits.
  if (alert.runModal() == appkit::NSAlertFirstButtonReturn) VELAppUtils::quitApp();
}

void VELInstallerWindow::quitAction(const void*) {
  VELAppUtils::quitApp();
}

}  // namespace vel
