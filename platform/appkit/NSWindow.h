// Windows and the interface files that describe them.
//
// An interface file is a Qt Designer .ui file. Its top-level widget names the window class with
// the dynamic property "customClass" (a class registered with NSNib::registerWindowClass); the
// controls that the window wants to reach carry the dynamic property "outlet" with the outlet's
// name, and a button's "action" property names the selector sent to the window when it is
// pressed. "visibleAtLaunch" (default true) says whether the window is shown once loaded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QString;

namespace appkit {

class NSView;

class NSWindow : public std::enable_shared_from_this<NSWindow> {
 public:
  NSWindow();
  virtual ~NSWindow();
  NSWindow(const NSWindow&) = delete;
  NSWindow& operator=(const NSWindow&) = delete;

  // Sent once after the interface file is loaded and every outlet is connected.
  virtual void awakeFromNib() {}
  // Called by the loader for each control that names an outlet, before awakeFromNib.
  virtual void connectOutlet(const std::string& name, const std::shared_ptr<NSView>& view) {}
  // A control's action (selector name such as "quitAction:") arriving from the control.
  virtual void performAction(const std::string& selector, NSView& sender) {}

  void makeKeyAndOrderFront(const void* sender);
  void orderOut(const void* sender);
  bool isVisible() const;
  std::string title() const;

  // The Qt widget that is this window; none before the interface file is loaded.
  QWidget* contentWidget() const { return widget_.get(); }
  // The loaded control with this outlet name; none when there is no such control.
  std::shared_ptr<NSView> viewForOutlet(const std::string& name) const;

 private:
  friend class NSNib;
  struct Outlet {
    std::string name;
    std::shared_ptr<NSView> view;
  };
  std::unique_ptr<QWidget> widget_;
  std::vector<Outlet> outlets_;  // the window owns its controls; outlets hold them weakly
};

class NSNib {
 public:
  using WindowFactory = std::function<std::shared_ptr<NSWindow>()>;

  // Makes a window class known to the loader by the name interface files use. Returns true so
  // that a unit can register itself from a static initialiser.
  static bool registerWindowClass(const std::string& className, WindowFactory factory);

  // Loads the interface file at path (a file or a ":/" resource), connects its outlets and
  // actions, sends awakeFromNib and shows the window when the file says it is visible at launch.
  // On failure returns none and says why in error.
  static std::shared_ptr<NSWindow> loadWindow(const QString& path, std::string* error);
};

}  // namespace appkit
