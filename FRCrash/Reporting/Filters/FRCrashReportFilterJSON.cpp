/*
 * Encodes each report to JSON, or decodes each report from JSON, through FRJSONCodec, in report
 * order. Both filters share codecEach and pass it their options through a lambda. The completion
 * is always called before filterReports returns: with every output and completed true, or with the
 * outputs made before the failing report, completed false and the codec's error.
 */
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

using fnd::Value;

namespace {

template <typename Operation>
void codecEach(const Value& reports, const FRCrashFilterCompletion& onCompletion,
               Operation operation) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    fnd::OptionalError error;
    Value output = operation(report, &error);
    // Either sign stops the filter: a none output, or an error set beside a real output. With a
    // none output and no error set, the error passed on is empty. For example, if the second of
    // three reports fails, outputs holds one value.
    if (output.isNone() || error) {
      frcrash_callCompletion(onCompletion, outputs, false, std::move(error));
      return;
    }
    outputs.append(std::move(output));
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

}  // namespace

std::shared_ptr<FRCrashReportFilterJSONEncode> FRCrashReportFilterJSONEncode::filterWithOptions(
    int encodeOptions) {
  return std::make_shared<FRCrashReportFilterJSONEncode>(encodeOptions);
}

void FRCrashReportFilterJSONEncode::filterReports(Value reports,
                                                  FRCrashFilterCompletion onCompletion) {
  // The options are captured by value, so all reports in one call use the same options.
  int options = encodeOptions_;
  codecEach(reports, onCompletion, [options](const Value& report, fnd::OptionalError* error) {
    return FRJSONCodec::encode(report, options, error);
  });
}

std::shared_ptr<FRCrashReportFilterJSONDecode> FRCrashReportFilterJSONDecode::filterWithOptions(
    int decodeOptions) {
  return std::make_shared<FRCrashReportFilterJSONDecode>(decodeOptions);
}

void FRCrashReportFilterJSONDecode::filterReports(Value reports,
                                                  FRCrashFilterCompletion onCompletion) {
  int options = decodeOptions_;
  codecEach(reports, onCompletion, [options](const Value& report, fnd::OptionalError* error) {
    return FRJSONCodec::decode(report, options, error);
  });
}
