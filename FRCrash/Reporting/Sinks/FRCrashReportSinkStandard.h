// Posts all reports as one JSON document (keys sorted) to any URL, in the multipart field
// "reports" (application/json, reports.json), once the host is reachable.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/URL.h"

class FRCrashReportSinkStandard : public FRCrashReportFilter,
                                  public std::enable_shared_from_this<FRCrashReportSinkStandard> {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkStandard";

  explicit FRCrashReportSinkStandard(std::optional<fnd::URL> url) : url_(std::move(url)) {}
  static std::shared_ptr<FRCrashReportSinkStandard> sinkWithURL(std::optional<fnd::URL> url);

  // The sink itself: it takes the decoded reports.
  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet() { return shared_from_this(); }

  // Completes with (reports, true) when the server stored them, else (reports, false, error):
  // no URL, reports that JSON cannot encode, or a failed post (see FRCrashReportPost.h).
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation() const;
  void setReachableOperation(std::shared_ptr<FRReachableOperationFRCrash> operation);
  // A PEM file of extra CA certificates the post trusts; empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

 private:
  mutable std::mutex lock_;
  std::optional<fnd::URL> url_;
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation_;
  std::string additionalCABundlePath_;
};
