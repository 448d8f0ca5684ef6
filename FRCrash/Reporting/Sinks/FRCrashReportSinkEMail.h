// The e-mail sink. This platform has no mail composer: each report (gzip data) is written to the
// system log instead, and the send fails, so the reports stay stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReportFilter.h"

class FRCrashReportSinkEMail : public FRCrashReportFilter,
                               public std::enable_shared_from_this<FRCrashReportSinkEMail> {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkEMail";

  // Nothing of the mail is kept on this platform.
  static std::shared_ptr<FRCrashReportSinkEMail> sinkWithRecipients(
      std::vector<std::string> recipients, std::optional<std::string> subject,
      std::optional<std::string> message, std::optional<std::string> filenameFmt);

  // JSON (pretty, sorted keys), gzip, then this sink.
  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet();
  // Apple-format text side by side, UTF-8 data, gzip, then this sink.
  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSetAppleFmt();

  // Logs "Report\n<text>" for each report, then completes with false and the error "Cannot send
  // mail on this platform".
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};
