#include "platform/appkit/NSApplication.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include "platform/appkit/NSWindow.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace appkit {

NSApplication& NSApplication::sharedApplication() {
  static NSApplication* app = new NSApplication();  // lives until the process ends
  return *app;
}

void NSApplication::activateIgnoringOtherApps(bool) {
  for (const auto& window : windows()) {
    if (QWidget* w = window->contentWidget(); w && w->isVisible()) {
      w->raise();
      w->activateWindow();
    }
  }
}

long NSApplication::requestUserAttention(NSRequestUserAttentionType type) {
  long number = ++attentionRequests_;
  if (QApplication::instance()) {
    QWidget* target = QApplication::activeWindow();
    if (!target) {
      for (const auto& window : windows()) {
        if (window->contentWidget()) {
          target = window->contentWidget();
          break;
        }
      }
    }
    // A duration of 0 flashes until the window is activated: the critical kind.
    if (target) QApplication::alert(target, type == NSCriticalRequest ? 0 : 3000);
  }
  return number;
}

namespace {
// True while NSApplicationMain runs Qt's main loop. Only that loop is ended by terminate: Qt's
// exit also makes every later nested loop (a modal alert) return at once, which code that merely
// hosts a window (tests) must not inherit.
bool gInMainLoop = false;
}  // namespace

void NSApplication::terminate(const void*) {
  ++terminateRequests_;
  if (gInMainLoop) QCoreApplication::exit(0);
}

void NSApplication::addWindow(std::shared_ptr<NSWindow> window) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.push_back(std::move(window));
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_;
}

namespace {

// The bridge's state. The receiver is the QApplication; it is cleared under the mutex before the
// application goes away, so a worker thread never posts to a destroyed object.
std::mutex gBridgeMutex;
QObject* gReceiver = nullptr;
std::atomic<bool> gDrainPosted{false};
bool gDraining = false;     // GUI thread only
bool gMissedDrain = false;  // GUI thread only

void postDrain();

void drainOnGuiThread() {
  gDrainPosted = false;
  if (gDraining) {
    // A main-queue job is running a nested event loop (a modal alert). The main queue is serial:
    // the jobs behind it wait until it returns.
    gMissedDrain = true;
    return;
  }
  gDraining = true;
  fnd::RunLoop::drainPending();
  gDraining = false;
  if (gMissedDrain) {
    gMissedDrain = false;
    postDrain();
  }
}

void postDrain() {
  std::lock_guard<std::mutex> lock(gBridgeMutex);
  if (!gReceiver || gDrainPosted.exchange(true)) return;
  QMetaObject::invokeMethod(gReceiver, &drainOnGuiThread, Qt::QueuedConnection);
}

}  // namespace

void installMainQueueBridge() {
  {
    std::lock_guard<std::mutex> lock(gBridgeMutex);
    gReceiver = QCoreApplication::instance();
    gDrainPosted = false;
  }
  fnd::MainQueue::setWakeHandler([] { postDrain(); });
  postDrain();  // jobs posted before the bridge existed
}

void uninstallMainQueueBridge() {
  fnd::MainQueue::setWakeHandler({});
  std::lock_guard<std::mutex> lock(gBridgeMutex);
  gReceiver = nullptr;
}

int NSApplicationMain(int argc, char** argv) {
  // Qt's loop drives the main queue from here on: jobs posted before the bridge exists wait for
  // it rather than going to the main queue's stand-in while the application starts.
  fnd::MainQueue::setStandInDelay(-1);
  static int qtArgc;  // Qt keeps a reference to argc for the application's lifetime
  qtArgc = argc;
  QApplication app(qtArgc, argv);
  // Window and alert titles show the program's name, not its file name.
  std::string name = fnd::Bundle::mainBundle().infoDictionary().get(fnd::kCFBundleNameKey).string();
  if (!name.empty()) QApplication::setApplicationDisplayName(QString::fromStdString(name));
  installMainQueueBridge();
  std::string error;
  auto window = NSNib::loadWindow(QStringLiteral(":/MainNib.ui"), &error);
  int status = 0;
  if (!window) {
    fnd::consoleLog("%@", error);
    status = 1;
  } else if (!NSApplication::sharedApplication().isTerminating()) {
    gInMainLoop = true;
    status = app.exec();
    gInMainLoop = false;
  }
  uninstallMainQueueBridge();
  return status;
}

}  // namespace appkit
