/*
 * Stands in for mail delivery. Each report is expected to be gzip data, which both default filter
 * sets produce; it is unpacked and logged as UTF-8 text, and then the completion reports failure,
 * so the caller deletes nothing. The factory builds a sink that keeps none of the recipients,
 * subject, message or file name it is given.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkEMail.h"

#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

std::shared_ptr<FRCrashReportSinkEMail> FRCrashReportSinkEMail::sinkWithRecipients(
    std::vector<std::string>, std::optional<std::string>, std::optional<std::string>,
    std::optional<std::string>) {
  return std::make_shared<FRCrashReportSinkEMail>();
}

std::shared_ptr<FRCrashReportFilter> FRCrashReportSinkEMail::defaultCrashReportFilterSet() {
  return FRCrashReportFilterPipeline::filterWithFilters(
      {FRCrashReportFilterJSONEncode::filterWithOptions(3),
       FRCrashReportFilterGZipCompress::filterWithCompressionLevel(-1), shared_from_this()});
}

std::shared_ptr<FRCrashReportFilter> FRCrashReportSinkEMail::defaultCrashReportFilterSetAppleFmt() {
  return FRCrashReportFilterPipeline::filterWithFilters(
      {FRCrashReportFilterAppleFmt::filterWithReportStyle(FRAppleReportStyleSymbolicatedSideBySide),
       FRCrashReportFilterStringToData::filter(),
       FRCrashReportFilterGZipCompress::filterWithCompressionLevel(-1), shared_from_this()});
}

void FRCrashReportSinkEMail::filterReports(fnd::Value reports,
                                           FRCrashFilterCompletion onCompletion) {
  for (const fnd::Value& report : reports.elements()) {
    // Decompression errors are not collected. A report that is not gzip data, or whose content is
    // not valid UTF-8, is still logged, with a none value where its text would be.
    std::optional<fnd::Bytes> text = gunzippedWithError(report.bytes(), nullptr);
    std::optional<std::string> utf8 = text ? fnd::stringFromUTF8(*text) : std::nullopt;
    fnd::consoleLog("Report\n%@", utf8 ? fnd::Value(*utf8) : fnd::Value());
  }
  frcrash_callCompletion(onCompletion, reports, false,
                         errorWithDomain(kClassName, 0, "Cannot send mail on this platform"));
}
