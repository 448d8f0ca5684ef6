#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("Quave Installer", "com.example.QuaveInstaller", "quave-installer", "1",
                        "1.0");

int main(int argc, char** argv) {
  return appkit::NSApplicationMain(argc, argv);
}
