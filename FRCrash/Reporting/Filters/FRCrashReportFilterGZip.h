// gzip compression and decompression of data reports. A report that is not data, or that zlib
// refuses, stops the filter with what was done before it and zlib's error.
#pragma once

#include <cstdint>
#include <memory>

#include "FRCrash/Recording/FRCrashReportFilter.h"

class FRCrashReportFilterGZipCompress : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterGZipCompress";

  // level: zlib's 0-9, or -1 for its default.
  explicit FRCrashReportFilterGZipCompress(int32_t compressionLevel)
      : compressionLevel_(compressionLevel) {}
  static std::shared_ptr<FRCrashReportFilterGZipCompress> filterWithCompressionLevel(
      int32_t compressionLevel);

  int32_t compressionLevel() const { return compressionLevel_; }
  void setCompressionLevel(int32_t level) { compressionLevel_ = level; }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  int32_t compressionLevel_;
};

class FRCrashReportFilterGZipDecompress : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterGZipDecompress";
  static std::shared_ptr<FRCrashReportFilterGZipDecompress> filter();
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};
