/*
 * Writes every report to standard output as numbered text and completes at once. Its default
 * filter set runs the symbolicated Apple-format filter first, so the reports that reach
 * filterReports are normally text already.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkConsole.h"

#include <cstdio>

#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "platform/foundation/Format.h"

std::shared_ptr<FRCrashReportSinkConsole> FRCrashReportSinkConsole::filter() {
  return std::make_shared<FRCrashReportSinkConsole>();
}

std::shared_ptr<FRCrashReportFilter> FRCrashReportSinkConsole::defaultCrashReportFilterSet() {
  return FRCrashReportFilterPipeline::filterWithFilters(
      {FRCrashReportFilterAppleFmt::filterWithReportStyle(FRAppleReportStyleSymbolicated),
       shared_from_this()});
}

void FRCrashReportSinkConsole::filterReports(fnd::Value reports,
                                             FRCrashFilterCompletion onCompletion) {
  int number = 0;
  for (const fnd::Value& report : reports.elements()) {
    std::string text = fnd::format("Report %d:\n%@\n", ++number,
                                   FRCrashReportFilterStringify::stringifyObject(report));
    fwrite(text.data(), 1, text.size(), stdout);
  }
  // Flushing before the completion means every report is on standard output by the time the caller
  // learns that they were sent.
  fflush(stdout);
  frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
}
