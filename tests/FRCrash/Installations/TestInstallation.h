// A small installation for the tests: two report-field properties (userID, required, and
// profile), a third field with a key and never a value, and a sink given from outside.
#pragma once

#include "FRCrash/Installations/FRCrashInstallation.h"

class TestInstallation : public FRCrashInstallation {
 public:
  explicit TestInstallation(std::vector<std::string> required = {"userID"})
      : FRCrashInstallation(std::move(required)) {
    reportFieldForPropertySetKey("userID", "user_id");
    reportFieldForPropertySetKey("profile", "profile");
    reportFieldForPropertySetKey("email", "email");
  }

  void setUserID(fnd::Value v) {
    userID_ = v;
    reportFieldForPropertySetValue("userID", v);
  }
  void setProfile(fnd::Value v) {
    profile_ = v;
    reportFieldForPropertySetValue("profile", v);
  }
  void setSink(std::shared_ptr<FRCrashReportFilter> sink) { sink_ = std::move(sink); }
  std::shared_ptr<FRCrashReportFilter> sink() const override { return sink_; }

 protected:
  fnd::Value valueForProperty(std::string_view name, bool* exists) const override {
    *exists = name == "userID" || name == "profile" || name == "url";
    if (name == "userID") return userID_;
    if (name == "profile") return profile_;
    return fnd::Value();
  }

 private:
  fnd::Value userID_;
  fnd::Value profile_;
  std::shared_ptr<FRCrashReportFilter> sink_;
};
