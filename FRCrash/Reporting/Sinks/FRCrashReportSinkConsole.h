// Prints each report (a text) to standard output, numbered from 1.
#pragma once

#include <memory>

#include "FRCrash/Recording/FRCrashReportFilter.h"

class FRCrashReportSinkConsole : public FRCrashReportFilter,
                                 public std::enable_shared_from_this<FRCrashReportSinkConsole> {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkConsole";
  static std::shared_ptr<FRCrashReportSinkConsole> filter();

  // The Apple-format text (symbolicated), then this sink.
  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet();

  // "Report <n>:\n<text>\n" for each report; a report that is no text is printed in its text
  // form. Always completes with true.
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};
