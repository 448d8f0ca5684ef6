// The crash doctor: one short English sentence that says what most likely went wrong in a stored
// crash report (a deadlock, a stack overflow, an uncaught exception, memory corruption, a division
// by zero, a message to a freed object, a bad pointer, a failed check of the C library). The
// facade stores it as "crash"/"diagnosis" when it reads a report back; the Apple-format text
// prints it.
//
// It reads a report as parsed values and never runs inside a crash. Absent or mistyped members
// never fail a rule: they compare unequal and count as false or 0.
//
// Beside the rules written for the object runtime, the doctor knows how the C library on Linux
// ends a process it has caught misbehaving: glibc prints why (a failed assert(), a heap check, a
// fortify or stack-protector check) and then raises SIGABRT; the report keeps that line as the
// error's "reason", and the doctor turns it into a sentence. An uncaught C++ exception is named as
// an uncaught object exception is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/Value.h"

// One argument register of the last function called, and what the report says lies at its value.
class FRCrashDoctorParam {
 public:
  // Class name of the object or class the register points at; none when it points at neither.
  const fnd::Value& className() const { return className_; }
  void setClassName(fnd::Value v) { className_ = std::move(v); }
  // Class name of a freed object the register points at (a zombie).
  const fnd::Value& previousClassName() const { return previousClassName_; }
  void setPreviousClassName(fnd::Value v) { previousClassName_ = std::move(v); }
  // The kind of memory the register points at ("string", "objc_object", "objc_class", ...).
  const fnd::Value& type() const { return type_; }
  void setType(fnd::Value v) { type_ = std::move(v); }
  // True for an object, false for a class.
  bool isInstance() const { return isInstance_; }
  void setIsInstance(bool v) { isInstance_ = v; }
  // The register's value.
  uint64_t address() const { return address_; }
  void setAddress(uint64_t v) { address_ = v; }
  // The text a string register points at, or the address as "0x..." text.
  const fnd::Value& value() const { return value_; }
  void setValue(fnd::Value v) { value_ = std::move(v); }

 private:
  fnd::Value className_;
  fnd::Value previousClassName_;
  fnd::Value type_;
  bool isInstance_ = false;
  uint64_t address_ = 0;
  fnd::Value value_;
};

// The innermost function of the crashed thread and its first (at most four) arguments.
class FRCrashDoctorFunctionCall {
 public:
  using Params = std::vector<std::shared_ptr<FRCrashDoctorParam>>;

  // The symbol name of the innermost frame; none when the crash could not name it.
  const fnd::Value& name() const { return name_; }
  void setName(fnd::Value v) { name_ = std::move(v); }
  const Params& params() const { return params_; }
  void setParams(Params v) { params_ = std::move(v); }

  // "-[Receiver selector:argument ...]" for a message send (objc_msgSend or objrt_msgSend whose
  // second argument is the selector text); none otherwise.
  fnd::Value descriptionForObjCCall() const;
  // The message-send text when there is one; otherwise the function's name and its first
  // `paramCount` parameters, one per line.
  std::string descriptionWithParamCount(int32_t paramCount) const;

 private:
  fnd::Value name_;
  Params params_;
};

// The processor family of a report, which decides the names of the argument registers.
enum FRCrashDoctorCPUFamily : int32_t {
  FRCrashDoctorCPUFamilyUnknown = 0,
  FRCrashDoctorCPUFamilyARM = 1,
  FRCrashDoctorCPUFamilyX86 = 2,
  FRCrashDoctorCPUFamilyX86_64 = 3,
};

// Stateless: any thread may use a doctor, one report per call.
class FRCrashDoctor {
 public:
  static std::shared_ptr<FRCrashDoctor> doctor();

  // The sentence for a whole report (a dictionary), or none when no rule applies. Never throws:
  // a fault inside the rules becomes a "No diagnosis due to exception" text.
  fnd::Value diagnoseCrash(const fnd::Value& report) const;

  // Sections and members of a report; none where absent.
  fnd::Value recrashReport(const fnd::Value& report) const;
  fnd::Value systemReport(const fnd::Value& report) const;
  fnd::Value crashReport(const fnd::Value& report) const;
  fnd::Value infoReport(const fnd::Value& report) const;
  fnd::Value errorReport(const fnd::Value& report) const;
  fnd::Value mainExecutableNameForReport(const fnd::Value& report) const;
  // "crash"/"crashed_thread", else the first thread marked crashed, else none.
  fnd::Value crashedThreadReport(const fnd::Value& report) const;
  // The frames of a thread, innermost first.
  fnd::Value backtraceFromThreadReport(const fnd::Value& thread) const;
  fnd::Value basicRegistersFromThreadReport(const fnd::Value& thread) const;
  // The innermost frame of the crashed thread that lies in the main executable and is not one of
  // the object runtime's send, retain or raise frames (the runtime is linked into the program);
  // none without one.
  fnd::Value lastInAppStackEntry(const fnd::Value& report) const;
  // The innermost frame of the crashed thread; none without one.
  fnd::Value lastStackEntry(const fnd::Value& report) const;

  FRCrashDoctorCPUFamily cpuFamily(const fnd::Value& report) const;
  // The register that carries argument `paramIndex` (0 to 3); none for other indexes and for an
  // unknown family.
  fnd::Value registerNameForFamily(FRCrashDoctorCPUFamily family, int32_t paramIndex) const;

  // The tests of the rules. `error` is a report's "crash"/"error", `thread` its crashed thread.
  bool isInvalidAddress(const fnd::Value& error) const;
  bool isMathError(const fnd::Value& error) const;
  bool isMemoryCorruption(const fnd::Value& report) const;
  bool isStackOverflow(const fnd::Value& thread) const;
  bool isDeadlock(const fnd::Value& report) const;

  FRCrashDoctorFunctionCall lastFunctionCall(const fnd::Value& report) const;
  // "objrt_msgSend" or "objrt_retain" when the crashed thread stopped inside the object runtime's
  // lookup of a message (the receiver's class, then its method), by what made the send; none
  // otherwise.
  fnd::Value runtimeCallName(const fnd::Value& report) const;
  // What was sent to a freed object, when the call shows one; none otherwise.
  fnd::Value zombieCall(const FRCrashDoctorFunctionCall& call) const;
  // The text with "\nOriginated at or in a subcall of <callName>" after it, unless callName is
  // none or "main".
  std::string appendOriginatingCall(const std::string& text, const fnd::Value& callName) const;

  // glibc's own checks, read from the message it printed before it raised SIGABRT (the error's
  // "reason"); false for any other kind of crash.
  bool isFailedAssertion(const fnd::Value& error) const;
  bool isDoubleFree(const fnd::Value& error) const;
  bool isBufferOverflow(const fnd::Value& error) const;

 private:
  fnd::Value diagnose(const fnd::Value& report) const;
};
