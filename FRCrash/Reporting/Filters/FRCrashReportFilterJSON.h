// JSON encoding of reports to data and decoding of data (or text) reports, through the crash
// library's JSON codec. The codec's error stops the filter with what was done before it.
#pragma once

#include <memory>

#include "FRCrash/Recording/FRCrashReportFilter.h"

class FRCrashReportFilterJSONEncode : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterJSONEncode";

  // FRJSONEncodeOption bits: 1 pretty-printed, 2 keys sorted.
  explicit FRCrashReportFilterJSONEncode(int encodeOptions) : encodeOptions_(encodeOptions) {}
  static std::shared_ptr<FRCrashReportFilterJSONEncode> filterWithOptions(int encodeOptions);

  int encodeOptions() const { return encodeOptions_; }
  void setEncodeOptions(int options) { encodeOptions_ = options; }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  int encodeOptions_;
};

class FRCrashReportFilterJSONDecode : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterJSONDecode";

  // FRJSONDecodeOption bits.
  explicit FRCrashReportFilterJSONDecode(int decodeOptions) : decodeOptions_(decodeOptions) {}
  static std::shared_ptr<FRCrashReportFilterJSONDecode> filterWithOptions(int decodeOptions);

  int decodeOptions() const { return decodeOptions_; }
  void setDecodeOptions(int options) { decodeOptions_ = options; }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  int decodeOptions_;
};
