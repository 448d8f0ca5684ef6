// Prints stored reports to standard output: as pretty JSON by default, as Apple-format crash text
// with printAppleFormat.
#pragma once

#include <atomic>
#include <memory>

#include "FRCrash/Installations/FRCrashInstallation.h"

class FRCrashInstallationConsole : public FRCrashInstallation {
 public:
  FRCrashInstallationConsole();
  static std::shared_ptr<FRCrashInstallationConsole> sharedInstance();

  bool printAppleFormat() const { return printAppleFormat_; }
  void setPrintAppleFormat(bool print) { printAppleFormat_ = print; }

  std::shared_ptr<FRCrashReportFilter> sink() const override;

 private:
  std::atomic<bool> printAppleFormat_ = false;
};
