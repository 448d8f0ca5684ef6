// Posts reports to a Laurel server: as the standard sink, with the user's name and e-mail set in
// each report's "user" section and the whole multipart body gzip-compressed
// (Content-Encoding: gzip).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/URL.h"

class FRCrashReportSinkLaurel : public FRCrashReportFilter,
                                public std::enable_shared_from_this<FRCrashReportSinkLaurel> {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkLaurel";

  // An empty or absent user name becomes "unknown"; an absent e-mail is left out of the reports.
  FRCrashReportSinkLaurel(std::optional<fnd::URL> url, std::optional<std::string> userName,
                          std::optional<std::string> userEmail);
  static std::shared_ptr<FRCrashReportSinkLaurel> sinkWithURL(std::optional<fnd::URL> url,
                                                              std::optional<std::string> userName,
                                                              std::optional<std::string> userEmail);

  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet() { return shared_from_this(); }

  // Sets "name" and "email" in each report's "user" section (adding the section where there is
  // none; a report that cannot be changed is copied first), then posts them.
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);
  std::string userName() const;
  void setUserName(std::optional<std::string> name);
  std::optional<std::string> userEmail() const;
  void setUserEmail(std::optional<std::string> email);
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation() const;
  void setReachableOperation(std::shared_ptr<FRReachableOperationFRCrash> operation);
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

 private:
  mutable std::mutex lock_;
  std::optional<fnd::URL> url_;
  std::string userName_;
  std::optional<std::string> userEmail_;
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation_;
  std::string additionalCABundlePath_;
};
