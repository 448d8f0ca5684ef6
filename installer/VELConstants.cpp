#include "installer/VELConstants.h"

#include <cstdlib>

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

namespace {

#ifdef QUAVE_TEST_ENDPOINTS
// Test builds only: every test program serves the feed on a port the kernel picked, with a
// certificate authority of its own, and points the installer under test at them through the
// environment. The installer that users run is built without this and reads nothing from it.
std::string endpointFromEnvironment(const char* testVariable, const char* compiledIn) {
  const char* value = getenv(testVariable);
  return value && *value ? value : compiledIn;
}
#define QUAVE_ENDPOINT(testVariable, compiledIn) endpointFromEnvironment(testVariable, compiledIn)
#else
// Not even the variables' names are in the program.
#define QUAVE_ENDPOINT(testVariable, compiledIn) std::string(compiledIn)
#endif

}  // namespace

std::optional<fnd::URL> VELConstants::getFeedURL() {
  std::string address = QUAVE_ENDPOINT("QUAVE_TEST_FEED_URL", QUAVE_FEED_URL);
  fnd::consoleLog("Quave: %@", address);
  return fnd::URL::URLWithString(address);
}

std::string VELConstants::vigilURL() {
  return QUAVE_ENDPOINT("QUAVE_TEST_VIGIL_DSN", QUAVE_VIGIL_DSN);
}

std::string VELConstants::extraCABundlePath() {
  return QUAVE_ENDPOINT("QUAVE_TEST_CA_BUNDLE", QUAVE_EXTRA_CA_BUNDLE);
}

std::string VELConstants::packageInstallerPath() {
  return QUAVE_PACKAGE_INSTALLER_PATH;
}

}  // namespace vel
