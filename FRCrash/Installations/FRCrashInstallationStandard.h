// Delivery of the stored reports as one JSON document posted to any URL
// (FRCrashReportSinkStandard).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Installations/FRCrashInstallation.h"
#include "platform/foundation/URL.h"

class FRCrashInstallationStandard : public FRCrashInstallation {
 public:
  FRCrashInstallationStandard();
  static std::shared_ptr<FRCrashInstallationStandard> sharedInstance();

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);
  // A PEM file of extra CA certificates the posts trust; empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

  std::shared_ptr<FRCrashReportFilter> sink() const override;

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  mutable std::mutex propertyLock_;
  std::optional<fnd::URL> url_;
  std::string additionalCABundlePath_;
};
