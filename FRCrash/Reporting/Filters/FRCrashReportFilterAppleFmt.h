// Crash reports as text laid out like the platform vendor's own crash logs: header, exception,
// every thread's backtrace, the crashed thread's registers, the loaded images, extra information
// and, when the crash handler itself crashed, the report of that second crash. People and vendor
// tools read this text, so its lines, labels and column widths are fixed; change none of them.
//
// On Linux the images' <...> field holds the start of their GNU build-id (the 16 bytes a report
// records, in file order), and the symbolicated styles name a frame by what was read from the
// image when the report was read back (symbolicated_name, with the source file and line where
// known; see FRCrash/Recording/Symbolication/FRCrashReportSymbolicator.h) in preference to the
// name the crash found in the dynamic symbol table.
//
// The filter never fails: a missing value prints as "(null)" or 0, a missing section is left out,
// and reports of another major format version are left out of the output without an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "platform/foundation/Value.h"

enum FRAppleReportStyle : int32_t {
  // Every frame as image address + offset.
  FRAppleReportStyleUnsymbolicated = 0,
  // Frames of the main executable as image address + offset, all others named.
  FRAppleReportStylePartiallySymbolicated = 1,
  // Address form and symbol form on one line.
  FRAppleReportStyleSymbolicatedSideBySide = 2,
  // Every frame named where a name is known.
  FRAppleReportStyleSymbolicated = 3,
};

class FRCrashReportFilterAppleFmt : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterAppleFmt";

  explicit FRCrashReportFilterAppleFmt(int32_t reportStyle) : reportStyle_(reportStyle) {}
  static std::shared_ptr<FRCrashReportFilterAppleFmt> filterWithReportStyle(int32_t reportStyle);

  int32_t reportStyle() const { return reportStyle_; }
  void setReportStyle(int32_t style) { reportStyle_ = style; }

  // Each report of major version 3 becomes its text; others are dropped. Completes at once with
  // true and no error.
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

  // The whole text: the crash report followed by the recrash section.
  std::string toAppleFormat(const fnd::Value& report) const;
  std::string crashReportString(const fnd::Value& report) const;
  // Empty when the report holds no second crash.
  std::string recrashReportString(const fnd::Value& report) const;

  // The parts of the text.
  std::string headerStringForReport(const fnd::Value& report) const;
  std::string errorInfoStringForReport(const fnd::Value& report) const;
  std::string threadListStringForReport(const fnd::Value& report,
                                        const fnd::Value& mainExecutableName) const;
  std::string threadStringForThread(const fnd::Value& thread,
                                    const fnd::Value& mainExecutableName) const;
  std::string crashedThreadCPUStateStringForReport(const fnd::Value& report,
                                                   const std::string& cpuArch) const;
  std::string binaryImagesStringForReport(const fnd::Value& report) const;
  std::string extraInfoStringForReport(const fnd::Value& report,
                                       const fnd::Value& mainExecutableName) const;
  // The lines of a backtrace object (its "contents" list), numbered from 0.
  std::string backtraceString(const fnd::Value& backtrace, int32_t reportStyle,
                              const fnd::Value& mainExecutableName) const;
  // "Custom Backtrace:" with the line of code and the custom frames of a user-reported
  // exception; empty when it has neither.
  std::string userExceptionTrace(const fnd::Value& userException) const;
  std::string stringWithUncaughtExceptionName(const fnd::Value& name,
                                              const fnd::Value& reason) const;

  // Lookups.
  static int64_t majorVersion(const fnd::Value& report);
  // "X86_64", "ARM-64", "ARM", "X86" or "Unknown" for an architecture name.
  static std::string CPUType(const fnd::Value& cpuArch);
  // The architecture name of a CPU type and subtype ("x86_64" for 0x1000007).
  static std::string CPUArchForMajorMinor(int64_t major, int64_t minor);
  static std::string cpuArchForReport(const fnd::Value& report);
  // The first thread marked crashed, else crash/crashed_thread; none when there is neither.
  static fnd::Value crashedThread(const fnd::Value& report);
  static fnd::Value mainExecutableNameForReport(const fnd::Value& report);
  static bool isZombieNSException(const fnd::Value& report);
  // Lower case, without "-"; "(null)" for a value that is no text.
  static std::string toCompactUUID(const fnd::Value& uuid);
  // A report timestamp ("2024-05-01T10:00:00Z") in the local time zone as
  // "2024-05-01 12:00:00.000 +0200"; "(null)" for anything that is not such a text.
  static std::string stringFromDate(const fnd::Value& timestamp);
  // Pretty-printed JSON with sorted keys, or "Error encoding JSON: <error>".
  static std::string JSONForObject(const fnd::Value& object);

 private:
  int32_t reportStyle_;
};
