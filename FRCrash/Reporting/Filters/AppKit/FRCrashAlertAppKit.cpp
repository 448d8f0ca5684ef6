#include "FRCrash/Reporting/Filters/AppKit/FRCrashAlertAppKit.h"

#include <QApplication>

#include "platform/appkit/NSAlert.h"

long FRCrashAlertAppKitPresent(const FRCrashAlertRequest& request) {
  // A QCoreApplication (a console program) has no windows to show a box in.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return FRCrashAlertViewProcess::headlessAnswer(request);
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
