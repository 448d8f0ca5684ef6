/*
 * Turns a Qt Designer file into a window. loadWindow reads the file, picks a window factory from a
 * process-wide registry by the top widget's "customClass", and wraps each child that carries
 * "outlet" in a control handle. It wires button actions to performAction, calls connectOutlet for
 * each outlet, and registers the window with the application. Only then does it send awakeFromNib
 * and show the window. The window methods do nothing until a widget has been loaded.
 */
#include "platform/appkit/NSWindow.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUiLoader>
#include <QVariant>
#include <QWidget>
#include <map>
#include <mutex>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSView.h"

namespace appkit {

NSWindow::NSWindow() = default;
NSWindow::~NSWindow() = default;

void NSWindow::makeKeyAndOrderFront(const void*) {
  if (!widget_) return;
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void NSWindow::orderOut(const void*) {
  if (widget_) widget_->hide();
}

bool NSWindow::isVisible() const {
  return widget_ && widget_->isVisible();
}

std::string NSWindow::title() const {
  return widget_ ? widget_->windowTitle().toStdString() : std::string();
}

// A linear search in file order, so when two controls share an outlet name the first one wins.
std::shared_ptr<NSView> NSWindow::viewForOutlet(const std::string& name) const {
  for (const auto& outlet : outlets_) {
    if (outlet.name == name) return outlet.view;
  }
  return nullptr;
}

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, NSNib::WindowFactory>& registry() {
  static std::map<std::string, NSNib::WindowFactory> r;
  return r;
}

// Any widget other than these three gets a plain NSView handle, which can only hide and show it.
std::shared_ptr<NSView> wrapControl(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return std::make_shared<NSTextField>(label);
  if (auto* bar = qobject_cast<QProgressBar*>(w)) return std::make_shared<NSProgressIndicator>(bar);
  if (auto* button = qobject_cast<QPushButton*>(w)) return std::make_shared<NSButton>(button);
  return std::make_shared<NSView>(w);
}

}  // namespace

bool NSNib::registerWindowClass(const std::string& className, WindowFactory factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  // Registering a name again replaces the earlier factory.
  registry()[className] = std::move(factory);
  return true;
}

std::shared_ptr<NSWindow> NSNib::loadWindow(const QString& path, std::string* error) {
  auto fail = [&](std::string why) -> std::shared_ptr<NSWindow> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  QFile file(path);
  if (!file.open(QFile::ReadOnly)) {
    return fail("cannot open the interface file " + path.toStdString() + ": " +
                file.errorString().toStdString());
  }
  QUiLoader loader;
  std::unique_ptr<QWidget> widget(loader.load(&file));
  if (!widget) {
    return fail("cannot load the interface file " + path.toStdString() + ": " +
                loader.errorString().toStdString());
  }
  // Empty when the top widget has no "customClass" property; the plain NSWindow is then used.
  const std::string className = widget->property("customClass").toString().toStdString();
  WindowFactory factory;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(className);
    if (it != registry().end()) factory = it->second;
  }
  std::shared_ptr<NSWindow> window = factory ? factory() : std::make_shared<NSWindow>();
  // A named class with no registered factory fails here, and the loaded widget is freed as the
  // function returns.
  if (!className.empty() && !factory) {
    return fail("the interface file names the unknown window class \"" + className + "\"");
  }

  std::vector<std::pair<std::string, QWidget*>> named;
  // findChildren searches recursively, so controls nested inside layouts or group boxes are found
  // too.
  for (QWidget* child : widget->findChildren<QWidget*>()) {
    QVariant outlet = child->property("outlet");
    if (outlet.isValid()) named.emplace_back(outlet.toString().toStdString(), child);
  }
  window->widget_ = std::move(widget);
  for (auto& [name, child] : named) {
    auto view = wrapControl(child);
    window->outlets_.push_back({name, view});
    if (auto* button = dynamic_cast<NSButton*>(view.get())) {
      QString action = child->property("action").toString();
      if (!action.isEmpty()) {
        button->setAction(action.toStdString());
        // The connection lives in a widget the window owns, so capturing the window strongly would
        // keep it alive forever.
        std::weak_ptr<NSWindow> weakWindow = window;
        std::weak_ptr<NSView> weakView = view;
        QObject::connect(static_cast<QPushButton*>(child), &QPushButton::clicked,
                         [weakWindow, weakView]() {
                           auto w = weakWindow.lock();
                           auto v = weakView.lock();
                           if (!w || !v) return;
                           w->performAction(static_cast<NSButton&>(*v).action(), *v);
                         });
      }
    }
  }
  for (auto& outlet : window->outlets_) window->connectOutlet(outlet.name, outlet.view);

  auto& app = NSApplication::sharedApplication();
  app.addWindow(window);
  // The count taken before awakeFromNib tells whether awakeFromNib called terminate.
  int terminateRequests = app.terminateRequestCount();
  window->awakeFromNib();
  QVariant visible = window->widget_->property("visibleAtLaunch");
  // A window whose awakeFromNib already quit the program is not shown.
  if ((!visible.isValid() || visible.toBool()) &&
      app.terminateRequestCount() == terminateRequests) {
    window->widget_->show();
  }
  return window;
}

}  // namespace appkit
