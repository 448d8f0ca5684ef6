/*
 * Compresses or decompresses each data report with gzip, in order, and stops at the first report
 * that is not data or that the gzip call rejects. Both filters share gzipEach and differ only in
 * the operation lambda they hand it. The completion is always called before filterReports returns:
 * with every output and completed true, or with the outputs made so far, completed false and the
 * error.
 */
#include "FRCrash/Reporting/Filters/FRCrashReportFilterGZip.h"

#include <optional>

#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRGZip.h"

using fnd::Value;

namespace {

// An empty result marks failure. The error comes from the operation, or from fillError with code 0
// and the class name as domain. For example, reports [data, 42, data] give a one-element list,
// completed false and "Report is not data", and the third report is never read.
template <typename Operation>
void gzipEach(const Value& reports, const char* className,
              const FRCrashFilterCompletion& onCompletion, Operation operation) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    fnd::OptionalError error;
    std::optional<fnd::Bytes> result;
    if (report.isData()) {
      result = operation(report.bytes(), &error);
    } else {
      fillError(&error, className, 0, "Report is not data: %@", Value(report.typeName()));
    }
    // The empty result, not the error, decides the stop, so a rejected non-data report and a
    // failed gzip call take the same path.
    if (!result) {
      frcrash_callCompletion(onCompletion, outputs, false, std::move(error));
      return;
    }
    outputs.append(Value::data(std::move(*result)));
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

}  // namespace

std::shared_ptr<FRCrashReportFilterGZipCompress>
FRCrashReportFilterGZipCompress::filterWithCompressionLevel(int32_t compressionLevel) {
  return std::make_shared<FRCrashReportFilterGZipCompress>(compressionLevel);
}

void FRCrashReportFilterGZipCompress::filterReports(Value reports,
                                                    FRCrashFilterCompletion onCompletion) {
  // The level is copied once, so every report in this call is compressed at the same level.
  int32_t level = compressionLevel_;
  gzipEach(reports, kClassName, onCompletion,
           [level](const fnd::Bytes& data, fnd::OptionalError* error) {
             return gzippedWithCompressionLevel(data, level, error);
           });
}

std::shared_ptr<FRCrashReportFilterGZipDecompress> FRCrashReportFilterGZipDecompress::filter() {
  return std::make_shared<FRCrashReportFilterGZipDecompress>();
}

void FRCrashReportFilterGZipDecompress::filterReports(Value reports,
                                                      FRCrashFilterCompletion onCompletion) {
  gzipEach(reports, kClassName, onCompletion,
           [](const fnd::Bytes& data, fnd::OptionalError* error) {
             return gunzippedWithError(data, error);
           });
}
