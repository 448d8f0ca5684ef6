#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Bundle.h"

#ifdef QUAVE_DEMO_CRASH
#include <QTimer>
#include <cstdlib>
#include <string>

#include "Vigil/CrashTime/VigilBreadcrumbsCrashTime.h"
#include "platform/foundation/Dispatch.h"
#endif

FND_DECLARE_MAIN_BUNDLE("Quave Installer", "com.example.QuaveInstaller", "quave-installer", "1",
                        "1.0");

#ifdef QUAVE_DEMO_CRASH
extern "C" __attribute__((noinline)) void quave_demo_crash(void) {
  // Through a volatile pointer, so that the compiler cannot see that the write goes to null
  // and drop it.
  static int* volatile target = nullptr;
  *target = 0;
}

// Demo builds only (scripts/demo crash-loop): with QUAVE_DEMO_CRASH=1 in the environment the
// installer crashes on purpose once it has written its first breadcrumb, so that the next start
// can show the report travelling to the Vigil server. Builds made without the definition contain
// none of this.
namespace {

void armDemoCrash() {
  const char* asked = getenv("QUAVE_DEMO_CRASH");
  if (!asked || std::string(asked) != "1") return;
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [] {
    if (vigilbc_count() > 0) quave_demo_crash();
  });
  timer->start(50);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef QUAVE_DEMO_CRASH
  // Runs once the application's loop drives the main queue.
  fnd::DispatchQueue::main().async(armDemoCrash);
#endif
  return appkit::NSApplicationMain(argc, argv);
}
