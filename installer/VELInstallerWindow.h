// The installer's one window. It drives the whole installation as a fixed sequence on the main
// thread: load the feed, download the package with a progress bar, install it, then launch the
// player or offer the Quit button. Every failure ends in one alert whose button quits.
#pragma once

#include <memory>
#include <string>

#include "installer/VELFeedData.h"
#include "installer/VELInstallationManager.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/foundation/Error.h"

namespace vel {

class VELInstallerWindow : public appkit::NSWindow {
 public:
  void awakeFromNib() override;
  void connectOutlet(const std::string& name, const std::shared_ptr<appkit::NSView>& view) override;
  void performAction(const std::string& selector, appkit::NSView& sender) override;

  void doCompatabilityCheck();
  void feedLoadedWithData(const std::shared_ptr<VELFeedData>& feed);
  void animateProgress(bool animate);
  void showError(const fnd::Error& error);
  void quitAction(const void* sender);
  std::string productNameFromData(const VELFeedData& feed) const;

  const std::shared_ptr<VELInstallationManager>& installManager() const { return installManager_; }
  std::shared_ptr<appkit::NSProgressIndicator> progressView() const { return progressView_.lock(); }
  std::shared_ptr<appkit::NSTextField> statusText() const { return statusText_.lock(); }
  std::shared_ptr<appkit::NSButton> quitButton() const { return quitButton_.lock(); }

 private:
  void setStatus(const std::string& text);

  std::shared_ptr<VELInstallationManager> installManager_;
  std::weak_ptr<appkit::NSProgressIndicator> progressView_;
  std::weak_ptr<appkit::NSTextField> statusText_;
  std::weak_ptr<appkit::NSButton> quitButton_;
};

}  // namespace vel
