// The installation that delivers stored crash reports to a Vigil project: its one required
// property is the project's DSN, and its sink is FRCrashReportSinkVigil.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Installations/FRCrashInstallation.h"

class FRCrashInstallationVigil : public FRCrashInstallation {
 public:
  FRCrashInstallationVigil();

  std::shared_ptr<FRCrashReportFilter> sink() const override;

  std::optional<std::string> dsn() const;
  // Keeps the DSN without surrounding white space. Throws VigilInvalidArgumentException with the
  // reason for an unusable one (the DSN held before is kept). None clears it.
  void setDsn(std::optional<std::string> dsn);
  // Handed to every sink (see FRCrashReportSinkVigil::setAdditionalCABundlePath).
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

  // Serialises breadcrumb writes and guards their count.
  std::mutex& breadcrumbLock() { return breadcrumbLock_; }

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  mutable std::mutex propertyLock_;
  std::mutex breadcrumbLock_;
  std::optional<std::string> dsn_;
  std::string additionalCABundlePath_;
};
