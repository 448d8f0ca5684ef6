// The installer program as the process tests run it: the real program entry, plus a timer that
// does what a user would (answers every alert with its first button; presses Quit when it shows
// and QUAVE_DRIVER_PRESS_QUIT is set) and reports what it saw on standard output:
//   ALERT <window title>|<message>|<informative text>
//   STATUS <status line>          (every change)
//   QUIT                          (just before pressing Quit)
// QUAVE_DRIVER_PRESS_QUIT is "1" to press Quit as soon as it shows, or a file's path to press it
// once that file exists as well. With QUAVE_DRIVER_CRASH_ON_ALERT=1 the program faults instead of
// answering the first alert, the way a crash during an error would leave a report behind. This is
// a test program: the installer that users run has neither.
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("Quave Installer", "com.example.QuaveInstaller", "quave-installer", "1",
                        "1.0");

namespace {

extern "C" __attribute__((noinline)) void installer_test_driver_fault() {
  static int* volatile target = nullptr;  // volatile: the write must not be optimised away
  *target = 0;
}

bool shouldPressQuit() {
  const char* when = getenv("QUAVE_DRIVER_PRESS_QUIT");
  if (!when || !*when) return false;
  struct stat st;
  return strcmp(when, "1") == 0 || stat(when, &st) == 0;
}

void startDriver() {
  auto* timer = new QTimer(qApp);
  static QString lastStatus;
  QObject::connect(timer, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        printf("ALERT %s|%s|%s\n", qPrintable(box->windowTitle()), qPrintable(box->text()),
               qPrintable(box->informativeText()));
        fflush(stdout);
        const char* crash = getenv("QUAVE_DRIVER_CRASH_ON_ALERT");
        if (crash && strcmp(crash, "1") == 0) installer_test_driver_fault();
        box->buttons().front()->click();
        return;
      }
      if (auto* label = w->findChild<QLabel*>("statusText"); label && label->text() != lastStatus) {
        lastStatus = label->text();
        printf("STATUS %s\n", qPrintable(lastStatus));
        fflush(stdout);
      }
      auto* quit = w->findChild<QPushButton*>("quitButton");
      if (quit && !quit->isHidden() && shouldPressQuit()) {
        printf("QUIT\n");
        fflush(stdout);
        quit->click();
      }
    }
  });
  timer->start(10);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)

int main(int argc, char** argv) {
  return appkit::NSApplicationMain(argc, argv);
}
