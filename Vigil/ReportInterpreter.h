// Reads one stored crash report (a parsed, fixed-up report dictionary) and gives the pieces of
// one Vigil event: the required and optional top-level attributes and the exception, threads,
// contexts, breadcrumbs and debug interfaces. One subclass per error type supplies the exception.
//
// Reading never fails: a missing or mistyped value only leaves its event member out (addresses
// read 0x0000000000000000, "in_app" false). A report of a newer format version is read the same
// way, by the keys it shares with ours. A recrash report has no thread list, binary images or
// system section of its own; the thread that crashed in the handler and the sections of the
// partial report it embeds stand in for them. User information that was too large for the
// crash-time writer (kept only as the text it was given) is read from that text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"

class ReportInterpreter {
 public:
  // An interpreter of the subclass for the report's "crash"/"error"/"type", or none for any
  // other type (a deadlock report, a report without an error section).
  static std::shared_ptr<ReportInterpreter> interpreterForReport(const fnd::Value& report);

  // initWithReport: the base interpreter, which yields no exception interface.
  explicit ReportInterpreter(const fnd::Value& report);
  virtual ~ReportInterpreter() = default;

  const fnd::Value& report() const { return report_; }
  // Native code: the event's and every frame's platform.
  std::string platform() const { return "native"; }
  const fnd::Value& binaryImages() const { return binaryImages_; }
  const fnd::Value& systemContext() const { return systemContext_; }
  const fnd::Value& reportContext() const { return reportContext_; }
  const fnd::Value& exceptionContext() const { return exceptionContext_; }
  const fnd::Value& threads() const { return threads_; }
  int64_t crashedThreadIndex() const { return crashedThreadIndex_; }

  bool isCustomReport() const;
  // The event's level: "error" for an error the program went on after (a user-reported exception
  // whose report says "fatal": false), "fatal" for everything else, reports written before that
  // member existed included.
  std::string severity() const;
  fnd::Value requiredAttributes() const;
  fnd::Value optionalAttributes() const;

  virtual fnd::Value exceptionInterface() const;
  fnd::Value threadsInterface() const;
  fnd::Value contextsInterface() const;
  fnd::Value breadcrumbsInterface() const;
  fnd::Value debugInterface() const;

  fnd::Value deviceContext() const;
  fnd::Value osContext() const;
  fnd::Value runtimeContext() const;
  fnd::Value family() const;
  fnd::Value model() const;
  fnd::Value modelID() const;
  // Nothing on this platform.
  fnd::Value deviceName() const { return {}; }
  fnd::Value batteryLevel() const { return {}; }
  fnd::Value orientation() const { return {}; }

  fnd::Value crashedThread() const;
  fnd::Value rawStackTraceForThreadIndex(int64_t threadIndex) const;
  fnd::Value registersForThreadIndex(int64_t threadIndex) const;
  fnd::Value binaryImageForAddress(uint64_t address) const;
  fnd::Value stackFrameAtIndex(int64_t entryIndex, int64_t threadIndex) const;
  fnd::Value stackFramesForThreadIndex(int64_t threadIndex) const;
  fnd::Value stackTraceForThreadIndex(int64_t threadIndex, bool showRegisters) const;
  fnd::Value threadAtIndex(int64_t threadIndex, bool includeStacktrace) const;
  // One object per binary image: type "elf", the report's members, and "debug_id" (from the
  // image's build-id UUID), "code_file" (its path) and "arch".
  fnd::Value images() const;
  // A frame is the program's own when its image is the main executable, or lies in the
  // executable's folder tree outside the system's library folders; never in the vDSO.
  bool isInApp(const fnd::Value& imageName) const;
  // The debug identifier of an image from its UUID text (the first 16 bytes of its GNU build-id):
  // the first three groups byte-swapped, lower case, with hyphens ("8B5E7669-67F5-AE81-30BA-..."
  // gives "69765e8b-f567-81ae-30ba-..."). None for anything that is not a UUID text.
  static fnd::Value debugIDForUUID(const fnd::Value& uuid);
  fnd::Value makeExceptionInterfaceWithType(const fnd::Value& type, const fnd::Value& value,
                                            const fnd::Value& stackTrace) const;

 protected:
  // The crashed thread's stack trace with its registers (none without frames).
  fnd::Value crashedThreadStackTrace() const;
  // A value of the error section by key path ("signal/name").
  fnd::Value errorValue(std::string_view keyPath) const;

 private:
  fnd::Value report_;
  fnd::Value binaryImages_;
  fnd::Value systemContext_;
  fnd::Value reportContext_;
  fnd::Value exceptionContext_;
  fnd::Value threads_;
  fnd::Value userContext_;
  int64_t crashedThreadIndex_ = 0;
  std::string executablePath_;    // normalised; empty when the report names none
  std::string executableFolder_;  // with its trailing "/"
};

class NSExceptionReportInterpreter : public ReportInterpreter {
 public:
  using ReportInterpreter::ReportInterpreter;
  fnd::Value exceptionInterface() const override;
};

class CPPExceptionReportInterpreter : public ReportInterpreter {
 public:
  using ReportInterpreter::ReportInterpreter;
  fnd::Value exceptionInterface() const override;
};

class MachExceptionReportInterpreter : public ReportInterpreter {
 public:
  using ReportInterpreter::ReportInterpreter;
  fnd::Value exceptionInterface() const override;
};

class SignalExceptionReportInterpreter : public ReportInterpreter {
 public:
  using ReportInterpreter::ReportInterpreter;
  fnd::Value exceptionInterface() const override;
};

class UserExceptionReportInterpreter : public ReportInterpreter {
 public:
  using ReportInterpreter::ReportInterpreter;
  fnd::Value exceptionInterface() const override;
  // The reported stack trace, last entry first. Frame objects are kept as they are; a text entry
  // becomes a frame with that text as its function, anything else is left out.
  fnd::Value userStacktrace() const;
  // The crashed thread's frames, none of them in the application.
  fnd::Value systemStacktrace() const;
};
