// Delivery to a Laurel server (FRCrashReportSinkLaurel): the reports, with the user's name and
// e-mail, as gzip-compressed JSON.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Installations/FRCrashInstallation.h"
#include "platform/foundation/URL.h"

class FRCrashInstallationLaurel : public FRCrashInstallation {
 public:
  FRCrashInstallationLaurel();
  static std::shared_ptr<FRCrashInstallationLaurel> sharedInstance();

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);
  std::optional<std::string> userName() const;
  void setUserName(std::optional<std::string> name);
  std::optional<std::string> userEmail() const;
  void setUserEmail(std::optional<std::string> email);
  // A PEM file of extra CA certificates the posts trust; empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

  std::shared_ptr<FRCrashReportFilter> sink() const override;

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  mutable std::mutex propertyLock_;
  std::optional<fnd::URL> url_;
  std::optional<std::string> userName_;
  std::optional<std::string> userEmail_;
  std::string additionalCABundlePath_;
};
