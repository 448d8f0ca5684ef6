#include "installer/VELConstants.h"

#include "platform/foundation/Log.h"

#ifndef QUAVE_FEED_URL
#error "QUAVE_FEED_URL must be defined by the build"
#endif
#ifndef QUAVE_VIGIL_DSN
#error "QUAVE_VIGIL_DSN must be defined by the build"
#endif
#ifndef QUAVE_EXTRA_CA_BUNDLE
#define QUAVE_EXTRA_CA_BUNDLE ""
#endif
#ifndef QUAVE_PACKAGE_INSTALLER_PATH
#error "QUAVE_PACKAGE_INSTALLER_PATH must be defined by the build"
#endif

namespace vel {

std::optional<fnd::URL> VELConstants::getFeedURL() {
  fnd::consoleLog("Quave: %@", QUAVE_FEED_URL);
  return fnd::URL::URLWithString(QUAVE_FEED_URL);
}

std::string VELConstants::vigilURL() {
  return QUAVE_VIGIL_DSN;
}

std::string VELConstants::extraCABundlePath() {
  return QUAVE_EXTRA_CA_BUNDLE;
}

std::string VELConstants::packageInstallerPath() {
  return QUAVE_PACKAGE_INSTALLER_PATH;
}

}  // namespace vel
