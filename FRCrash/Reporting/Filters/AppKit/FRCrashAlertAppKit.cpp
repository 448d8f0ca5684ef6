#include "FRCrash/Reporting/Filters/AppKit/FRCrashAlertAppKit.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "platform/appkit/NSAlert.h"

long FRCrashAlertAppKitPresent(const FRCrashAlertRequest& request) {
  // A QCoreApplication (a console program) has no windows to show a box in.
  QCoreApplication* application = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(application) == nullptr) {
    return FRCrashAlertViewProcess::headlessAnswer(request);
  }
  if (QThread::currentThread() != application->thread()) {
    // The main queue's stand-in runs the alert's job (a Qt program that does not drive the main
    // queue): widgets belong to the GUI thread, so its event loop shows the box.
    long response = 0;
    QMetaObject::invokeMethod(
        application, [&] { response = FRCrashAlertAppKitPresent(request); },
        Qt::BlockingQueuedConnection);
    return response;
  }
  appkit::NSAlert alert;
  alert.setMessageText(request.title);
  alert.setInformativeText(request.message);
  alert.setAlertStyle(appkit::NSInformationalAlertStyle);
  alert.addButtonWithTitle(request.yesAnswer);
  if (request.noAnswer) alert.addButtonWithTitle(*request.noAnswer);
  return alert.runModal();
}

namespace {

const bool g_registered = [] {
  FRCrashAlertViewProcess::setPresenter(FRCrashAlertAppKitPresent);
  return true;
}();

}  // namespace

// Named by the library's link options, so that this unit, and its registration, is part of every
// program that links the library.
extern "C" void frcrash_alertAppKitAnchor(void) {
  (void)g_registered;
}
