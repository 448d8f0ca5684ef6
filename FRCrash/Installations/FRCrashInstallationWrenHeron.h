// Delivery to a Wren server (FRCrashInstallationWren) or to the Heron service
// (FRCrashInstallationHeron), and what the two share: the user's ID, name, contact e-mail and a
// description of the crash, kept as report fields so that a crash writes them into its report's
// "user" section, and the report sections that the post's description holds.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Installations/FRCrashInstallation.h"
#include "platform/foundation/URL.h"

class FRCrashInstallationBaseWrenHeron : public FRCrashInstallation {
 public:
  // The values written at crash time under their keys in "user"; none leaves one out.
  fnd::Value userID() const;
  void setUserID(fnd::Value value);
  fnd::Value userName() const;
  void setUserName(fnd::Value value);
  fnd::Value contactEmail() const;
  void setContactEmail(fnd::Value value);
  fnd::Value crashDescription() const;
  void setCrashDescription(fnd::Value value);

  // The keys in "user" ("user_id", "user_name", "contact_email", "crash_description").
  std::optional<std::string> userIDKey() const;
  void setUserIDKey(std::optional<std::string> key);
  std::optional<std::string> userNameKey() const;
  void setUserNameKey(std::optional<std::string> key);
  std::optional<std::string> contactEmailKey() const;
  void setContactEmailKey(std::optional<std::string> key);
  std::optional<std::string> crashDescriptionKey() const;
  void setCrashDescriptionKey(std::optional<std::string> key);

  // Sections added to the description: key paths from the report's root ("/system", "/user").
  std::vector<std::string> extraDescriptionKeys() const;
  void setExtraDescriptionKeys(std::vector<std::string> keys);
  // The crash description's key (when set) followed by the extra ones.
  std::vector<std::string> allCrashDescriptionKeys() const;

  // True by default: posts wait until the server's host is reachable.
  bool waitUntilReachable() const;
  void setWaitUntilReachable(bool wait);
  // A PEM file of extra CA certificates the posts trust; empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

 protected:
  explicit FRCrashInstallationBaseWrenHeron(std::vector<std::string> requiredProperties);

  struct UserKeyPaths {
    std::optional<std::string> userID, userName, contactEmail;
    std::vector<std::string> description;
  };
  // The user keys as paths from the report's root, as the sinks read them back.
  UserKeyPaths userKeyPaths() const;

  mutable std::mutex propertyLock_;

 private:
  fnd::Value userID_, userName_, contactEmail_, crashDescription_;
  std::optional<std::string> userIDKey_, userNameKey_, contactEmailKey_, crashDescriptionKey_;
  std::vector<std::string> extraDescriptionKeys_;
  bool waitUntilReachable_ = true;
  std::string additionalCABundlePath_;
};

class FRCrashInstallationWren : public FRCrashInstallationBaseWrenHeron {
 public:
  FRCrashInstallationWren();
  static std::shared_ptr<FRCrashInstallationWren> sharedInstance();

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);

  std::shared_ptr<FRCrashReportFilter> sink() const override;

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  std::optional<fnd::URL> url_;
};

class FRCrashInstallationHeron : public FRCrashInstallationBaseWrenHeron {
 public:
  FRCrashInstallationHeron();
  static std::shared_ptr<FRCrashInstallationHeron> sharedInstance();

  // The app's identifier at the service. The service's address is set on the sink class
  // (FRCrashReportSinkHeron::setServiceURL).
  std::optional<std::string> appIdentifier() const;
  void setAppIdentifier(std::optional<std::string> identifier);

  std::shared_ptr<FRCrashReportFilter> sink() const override;

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  std::optional<std::string> appIdentifier_;
};
