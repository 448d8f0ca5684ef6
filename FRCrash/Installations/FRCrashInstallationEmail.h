// Delivery by e-mail. This platform has no mail composer: the sink writes the reports to the
// system log and the send fails, so the reports stay stored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Installations/FRCrashInstallation.h"

class FRCrashInstallationEmail : public FRCrashInstallation {
 public:
  // 0: JSON, 1: Apple-format text.
  enum ReportStyle : int32_t { ReportStyleJSON = 0, ReportStyleApple = 1 };

  // Subject "Crash Report (<bundle name>)", JSON reports with the default file name format.
  FRCrashInstallationEmail();
  static std::shared_ptr<FRCrashInstallationEmail> sharedInstance();

  std::shared_ptr<FRCrashReportFilter> sink() const override;

  std::optional<std::vector<std::string>> recipients() const;
  void setRecipients(std::optional<std::vector<std::string>> recipients);
  std::optional<std::string> subject() const;
  void setSubject(std::optional<std::string> subject);
  std::optional<std::string> message() const;
  void setMessage(std::optional<std::string> message);
  // The attachments' file name, with one "%d" for the report's number.
  std::optional<std::string> filenameFmt() const;
  void setFilenameFmt(std::optional<std::string> format);
  int32_t reportStyle() const;
  void setReportStyle(int32_t style);
  // Sets the style and, when asked, the file name format that goes with it.
  void setReportStyle(int32_t style, bool useDefaultFilenameFormat);
  // By style: "crash-report-<bundle name>-%d.json.gz" and "...txt.gz".
  const std::map<int32_t, std::string>& defaultFilenameFormats() const {
    return defaultFilenameFormats_;
  }

 protected:
  fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const override;

 private:
  mutable std::mutex propertyLock_;
  std::optional<std::vector<std::string>> recipients_;
  std::optional<std::string> subject_;
  std::optional<std::string> message_;
  std::optional<std::string> filenameFmt_;
  int32_t reportStyle_ = ReportStyleJSON;
  std::map<int32_t, std::string> defaultFilenameFormats_;
};
