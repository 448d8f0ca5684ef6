/*
 * Prints stored reports to the console. It passes an empty list of required properties, so
 * validation always passes. The sink is built anew on each send, so printAppleFormat is read at
 * send time.
 */
#include "FRCrash/Installations/FRCrashInstallationConsole.h"

#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkConsole.h"

FRCrashInstallationConsole::FRCrashInstallationConsole()
    : FRCrashInstallation(std::vector<std::string>()) {}

std::shared_ptr<FRCrashInstallationConsole> FRCrashInstallationConsole::sharedInstance() {
  // A function-local static is initialized once, even when first called from several threads.
  static std::shared_ptr<FRCrashInstallationConsole> instance =
      std::make_shared<FRCrashInstallationConsole>();
  return instance;
}

std::shared_ptr<FRCrashReportFilter> FRCrashInstallationConsole::sink() const {
  std::shared_ptr<FRCrashReportFilter> format;
  if (printAppleFormat()) {
    format = FRCrashReportFilterAppleFmt::filterWithReportStyle(FRAppleReportStyleSymbolicated);
  } else {
    format = FRCrashReportFilterPipeline::filterWithFilters(
        {FRCrashReportFilterJSONEncode::filterWithOptions(3),
         FRCrashReportFilterStringify::filter()});
  }
  // The formatter runs first and the console sink receives its text.
  return FRCrashReportFilterPipeline::filterWithFilters(
      {format, FRCrashReportSinkConsole::filter()});
}
