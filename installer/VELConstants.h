// The compiled-in endpoints of the installer. Each program that contains the installer compiles
// VELConstants.cpp with its own values (see installer/CMakeLists.txt), so that tests and the demo
// build installers that point at local servers.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/URL.h"

namespace vel {

class VELConstants {
 public:
  // The version feed's address; logs it first. None only if the compiled-in text is not a URL.
  static std::optional<fnd::URL> getFeedURL();
  // The Vigil DSN text, unchanged.
  static std::string vigilURL();
  // A PEM file of extra CA certificates the installer trusts for the feed, package and Vigil hosts
  // (local servers with a certificate of their own); empty: only the system's store.
  static std::string extraCABundlePath();
  // Where the package installer program is installed; it is run through /usr/bin/env.
  static std::string packageInstallerPath();
};

}  // namespace vel
