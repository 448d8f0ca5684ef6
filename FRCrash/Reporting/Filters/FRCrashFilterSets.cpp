#include "FRCrash/Reporting/Filters/FRCrashFilterSets.h"

#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"

using fnd::Value;

namespace {

// Only the reports the Apple-format filter converts. The combine below pairs its two branches'
// outputs by position, so both must see the same list: a report of another version dropped by
// one branch alone would pair each later crash text with the data of the report before it.
class ConvertibleReportsFilter : public FRCrashReportFilter {
 public:
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    Value kept = Value::array();
    for (const Value& report : reports.elements()) {
      if (FRCrashReportFilterAppleFmt::majorVersion(report) == 3) kept.append(report);
    }
    frcrash_callCompletion(onCompletion, kept, true, std::nullopt);
  }
};

// Each report becomes {"system": ..., "user": ...}. A report written while handling a crash has
// neither at its top: they are those of the first crash's report inside it. A section the report
// lacks (a first report cut short by the second crash) is left out rather than stopping the chain.
class UserAndSystemSectionsFilter : public FRCrashReportFilter {
 public:
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    Value outputs = Value::array();
    for (const Value& report : reports.elements()) {
      Value sections = Value::dictionary();
      for (const char* key : {"system", "user"}) {
        Value section = report[key];
        if (section.isNone()) section = report["recrash_report"][key];
        if (!section.isNone()) sections.set(key, section);
      }
      outputs.append(sections);
    }
    frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
  }
};

}  // namespace

std::shared_ptr<FRCrashReportFilter> FRCrashFilterSets::appleFmtWithUserAndSystemData(
    int32_t reportStyle, bool compressed) {
  std::shared_ptr<FRCrashReportFilter> userAndSystem =
      FRCrashReportFilterPipeline::filterWithFilters(
          {std::make_shared<UserAndSystemSectionsFilter>(),
           FRCrashReportFilterJSONEncode::filterWithOptions(3),
           FRCrashReportFilterDataToString::filter()});
  std::vector<FRCrashFilterArgument> filters = {
      std::make_shared<ConvertibleReportsFilter>(),
      FRCrashReportFilterCombine::filterWithFiltersAndKeys(
          {FRCrashReportFilterAppleFmt::filterWithReportStyle(reportStyle), "Apple Report",
           userAndSystem, "User & System Data"}),
      FRCrashReportFilterConcatenate::filterWithSeparatorFmt(
          "\n\n-------- %@ --------\n\n", {"Apple Report", "User & System Data"}),
  };
  if (compressed) {
    filters.push_back(FRCrashReportFilterStringToData::filter());
    filters.push_back(FRCrashReportFilterGZipCompress::filterWithCompressionLevel(-1));
  }
  return FRCrashReportFilterPipeline::filterWithFilters(filters);
}
