// Stand-in for the Vigil tracking-service client until it lands: the installer's calls stay in
// place, crash reporting is not set up yet, and error breadcrumbs go to the console log.
#pragma once

#include <string>

namespace vel {

class Vigil {
 public:
  static void installWithDsn(const std::string& dsn) {}
  // The breadcrumb text, on the console for now.
  static void logError(const std::string& text);
};

}  // namespace vel
