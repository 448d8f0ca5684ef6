/*
 * Reads a crash report (a tree of fnd::Value) and turns it into a short text naming the likely
 * cause. diagnoseCrash wraps diagnose, which runs its checks in a fixed order (deadlock, stack
 * overflow, thrown exceptions, glibc abort messages, memory corruption, math error, zombie call,
 * bad address); the first match wins, and with no match the result is an empty Value. The report
 * helpers lead from report["crash"] to the crashed thread, its backtrace and its registers.
 * lastFunctionCall rebuilds the innermost call from the first four argument registers and the
 * thread's notable addresses, and FRCrashDoctorFunctionCall renders that call as text. The only
 * state is the constant lookup tables.
 */
#include "FRCrash/Recording/FRCrashDoctor.h"

#include <cctype>
#include <exception>
#include <string>
#include <string_view>

#include "platform/foundation/Format.h"

using fnd::Value;

namespace {

bool isText(const Value& value, std::string_view text) {
  return value.isString() && value.string() == text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps the length to the text, so a text shorter than the prefix simply compares
  // unequal and nothing throws.
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Addresses are written as signed 64-bit numbers, so the upper half of the address space reads
// back negative; this gives the address.
uint64_t unsignedOf(const Value& value) {
  // For example, an address stored as -1 comes back as 0xffffffffffffffff.
  return static_cast<uint64_t>(value.integerValue());
}

// An address as "%p" prints it where the reports come from: "0x" and lower-case digits, "0x0"
// for zero (glibc's own "%p" says "(nil)").
std::string pointerText(uint64_t address) {
  // For example, 0 prints as "0x0" and 4096 as "0x1000".
  return fnd::format("0x%llx", static_cast<unsigned long long>(address));
}

const char* instanceOrClass(bool isInstance) {
  return isInstance ? "instance" : "class";
}

// The signal code the kernel gives a fault it cannot tie to an address (SI_KERNEL).
constexpr int64_t kSIKernel = 0x80;

// A message glibc printed before it raised SIGABRT: the error's "reason" of a signal report.
const std::string* glibcAbortMessage(const Value& error) {
  // Only a report of type "signal" whose signal is SIGABRT qualifies; a reason that is not text
  // also gives null.
  if (!isText(error["type"], "signal") || !isText(error["signal"]["name"], "SIGABRT")) {
    return nullptr;
  }
  const Value& reason = error["reason"];
  return reason.isString() ? &reason.string() : nullptr;
}

// The messages of glibc's heap checks (malloc_printerr): the function that found the heap
// inconsistent, or what it found.
bool isHeapCheckMessage(std::string_view message) {
  // Each entry is matched against the start of the message only, so text that follows it, such as
  // details after the function name, does not matter.
  static const std::string_view prefixes[] = {
      "malloc(): ",
      "free(): ",
      "realloc(): ",
      "munmap_chunk(): ",
      "mremap_chunk(): ",
      "malloc_consolidate(): ",
      "tcache_thread_shutdown(): ",
      "corrupted size vs. prev_size",
      "corrupted double-linked list",
      "double free or corruption",
  };
  for (std::string_view prefix : prefixes) {
    if (startsWith(message, prefix)) return true;
  }
  return false;
}

// The expression of glibc's "prog: file:line: function: Assertion `expr' failed." line, or the
// whole line when it is laid out otherwise.
std::string assertionText(const std::string& message) {
  static const std::string_view open = "Assertion `";
  static const std::string_view close = "' failed.";
  size_t start = message.find(open);
  size_t end = message.rfind(close);
  // The message is returned whole when either marker is missing or when the close marker does not
  // follow the open one. rfind takes the last "' failed.", so an expression that itself contains
  // that text stays whole. Example: "prog: a.c:3: f: Assertion `x > 0' failed." gives "x > 0".
  if (start == std::string::npos || end == std::string::npos || end < start + open.size()) {
    return message;
  }
  start += open.size();
  return message.substr(start, end - start);
}

// A frame's function without its return type, template arguments and parameters:
// "void objrt_msgSend<void>(objrt_object*, objrt_selector const*)" is "objrt_msgSend".
std::string_view baseName(std::string_view symbol) {
  // Without '(' the whole symbol is kept, because substr with npos runs to the end.
  size_t open = symbol.find('(');
  std::string_view name = symbol.substr(0, open);
  if (!name.empty() && name.back() == '>') {
    // This walks back from the trailing '>' and counts depth until it reaches the matching '<'.
    // For "void objrt_msgSend<void>", i stops on the '<' and name becomes "void objrt_msgSend".
    // When no '<' matches, i reaches 0 and the name becomes empty.
    int depth = 0;
    size_t i = name.size();
    while (i > 0) {
      char c = name[--i];
      if (c == '>') depth++;
      if (c == '<' && --depth == 0) break;
    }
    name = name.substr(0, i);
  }
  // Everything up to the last space is dropped, which removes the return type: "void
  // objrt_msgSend" becomes "objrt_msgSend".
  size_t space = name.rfind(' ');
  if (space != std::string_view::npos) name = name.substr(space + 1);
  return name;
}

std::string_view frameName(const Value& frame) {
  const Value& symbol = frame["symbol_name"];
  return symbol.isString() ? baseName(symbol.string()) : std::string_view();
}

// The object runtime is linked into the program, so its frames count as the program's own; these
// are the ones a message send, a retain or a raise leaves on top of the caller that made the
// mistake.
bool isRuntimeEntryFrame(std::string_view name) {
  // Names are compared with the base name that frameName gives, so templated forms and forms with
  // parameters also match.
  static const std::string_view names[] = {
      "objrt_msgSend",       "objrt_msgSendSuper",
      "objrt_lookUpImp",     "objrt_lookUpImpSuper",
      "object_getClass",     "class_getMethodImplementation",
      "class_getSuperclass", "objrt_retain",
      "objrt_release",       "objrt_unrecognizedSelector",
      "objrt_raise",         "objrt_exception_raise",
  };
  for (std::string_view known : names) {
    if (name == known) return true;
  }
  return false;
}

// The lookup of a message send: the frames that read the receiver's class and its method.
bool isMessageLookupFrame(std::string_view name) {
  return name == "objrt_lookUpImp" || name == "objrt_lookUpImpSuper" || name == "objrt_msgSend" ||
         name == "objrt_msgSendSuper";
}

// The description of one argument in a message-send text.
std::string paramDescription(const FRCrashDoctorParam& param) {
  // Priority is a known value (quoted when its type is "string"), then the class of the
  // deallocated object, then the current class with instance or class. With none of these it is
  // "?".
  if (!param.value().isNone()) {
    if (isText(param.type(), "string")) return fnd::format("\"%@\"", param.value());
    return fnd::format("%@", param.value());
  }
  if (!param.previousClassName().isNone()) return fnd::format("%@", param.previousClassName());
  if (!param.className().isNone()) {
    return fnd::format("%@ (%@)", param.className(), instanceOrClass(param.isInstance()));
  }
  return "?";
}

}  // namespace

// ----- FRCrashDoctorFunctionCall -----

Value FRCrashDoctorFunctionCall::descriptionForObjCCall() const {
  // The call needs at least a receiver and a selector parameter, and the selector must be typed
  // "string"; otherwise the result is an empty Value, so descriptionWithParamCount falls back to
  // its plain listing.
  if ((!isText(name_, "objc_msgSend") && !isText(name_, "objrt_msgSend")) || params_.size() < 2) {
    return Value();
  }
  const FRCrashDoctorParam& receiver = *params_[0];
  const FRCrashDoctorParam& selector = *params_[1];
  // For the receiver, the class of the deallocated object comes first, then the current class, and
  // "id" when neither is known.
  Value receiverText = !receiver.previousClassName().isNone() ? receiver.previousClassName()
                       : !receiver.className().isNone()       ? receiver.className()
                                                              : Value("id");
  if (!isText(selector.type(), "string")) return Value();

  std::vector<std::string> parts;
  const std::string& selectorText = selector.value().string();
  size_t from = 0;
  // The selector is split at every ':', so n is the number of colons. "setObject:forKey:" gives
  // the parts "setObject", "forKey" and "", so n = 2, and there are two argument slots, filled
  // from params 2 and 3.
  for (;;) {
    size_t colon = selectorText.find(':', from);
    parts.push_back(selectorText.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  size_t n = parts.size() - 1;

  std::string text = fnd::format("-[%@ %@", receiverText, parts[0]);
  for (size_t i = 0; i < n; i++) {
    text += ":";
    if (i < 2) {
      // Arguments beyond the four registers are not in the report.
      text += i + 2 < params_.size() ? paramDescription(*params_[i + 2]) : std::string("?");
    } else {
      text += "?";
    }
    // A space goes between slots but none after the last one.
    if (i + 1 < n) text += " ";
  }
  text += "]";
  return Value(text);
}

// A message-send description takes precedence. Otherwise the count is clamped: a negative count
// lists nothing, and a count larger than the list lists every parameter.
std::string FRCrashDoctorFunctionCall::descriptionWithParamCount(int32_t paramCount) const {
  Value objC = descriptionForObjCCall();
  if (objC.isString()) return objC.string();
  size_t count = paramCount < 0 ? 0 : static_cast<size_t>(paramCount);
  if (count > params_.size()) count = params_.size();
  std::string text = fnd::format("Function: %@\n", name_);
  for (size_t i = 0; i < count; i++) {
    const FRCrashDoctorParam& param = *params_[i];
    text += fnd::format("Param %d:  ", int(i + 1));
    if (!param.className().isNone()) {
      text += fnd::format("%@ (%@) ", param.className(), instanceOrClass(param.isInstance()));
    }
    if (!param.value().isNone()) text += fnd::format("%@ ", param.value());
    if (!param.previousClassName().isNone()) {
      text += fnd::format("(was %@)", param.previousClassName());
    }
    if (i + 1 < count) text += "\n";
  }
  return text;
}

// ----- FRCrashDoctor -----

std::shared_ptr<FRCrashDoctor> FRCrashDoctor::doctor() {
  return std::make_shared<FRCrashDoctor>();
}

Value FRCrashDoctor::recrashReport(const Value& report) const {
  return report["recrash_report"];
}

Value FRCrashDoctor::systemReport(const Value& report) const {
  return report["system"];
}

Value FRCrashDoctor::crashReport(const Value& report) const {
  return report["crash"];
}

Value FRCrashDoctor::infoReport(const Value& report) const {
  return report["report"];
}

Value FRCrashDoctor::errorReport(const Value& report) const {
  return crashReport(report)["error"];
}

Value FRCrashDoctor::mainExecutableNameForReport(const Value& report) const {
  return infoReport(report)["process_name"];
}

// crash["crashed_thread"] is preferred; failing that, the first entry of crash["threads"] whose
// "crashed" is true is used.
Value FRCrashDoctor::crashedThreadReport(const Value& report) const {
  Value crash = crashReport(report);
  Value crashedThread = crash["crashed_thread"];
  if (!crashedThread.isNone()) return crashedThread;
  Value threads = crash["threads"];
  if (!threads.isArray()) return Value();
  for (const Value& thread : threads.elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

Value FRCrashDoctor::backtraceFromThreadReport(const Value& thread) const {
  return thread["backtrace"]["contents"];
}

Value FRCrashDoctor::basicRegistersFromThreadReport(const Value& thread) const {
  return thread["registers"]["basic"];
}

// The backtrace is scanned from element 0, which lastStackEntry treats as the innermost frame. The
// result is the first frame whose object_name equals the report's process_name, skipping the
// runtime entry frames. A missing process name or backtrace gives an empty Value.
Value FRCrashDoctor::lastInAppStackEntry(const Value& report) const {
  Value executable = mainExecutableNameForReport(report);
  if (!executable.isString()) return Value();
  Value backtrace = backtraceFromThreadReport(crashedThreadReport(report));
  if (!backtrace.isArray()) return Value();
  for (const Value& entry : backtrace.elements()) {
    if (isText(entry["object_name"], executable.string()) &&
        !isRuntimeEntryFrame(frameName(entry))) {
      return entry;
    }
  }
  return Value();
}

// Scanning from the innermost frame: [objrt_lookUpImp, foo] gives "objrt_msgSend";
// [object_getClass, objrt_msgSend, foo] also gives "objrt_msgSend", because
// class_getMethodImplementation, object_getClass and class_getSuperclass are passed over.
// [objrt_msgSend, objrt_retain] gives "objrt_retain". [objrt_retain] or [foo] alone gives an empty
// Value.
Value FRCrashDoctor::runtimeCallName(const Value& report) const {
  Value backtrace = backtraceFromThreadReport(crashedThreadReport(report));
  if (!backtrace.isArray()) return Value();
  bool lookup = false;
  for (const Value& entry : backtrace.elements()) {
    std::string_view name = frameName(entry);
    if (name == "objrt_retain") return lookup ? Value("objrt_retain") : Value();
    if (isMessageLookupFrame(name)) {
      lookup = true;
    } else if (name != "object_getClass" && name != "class_getMethodImplementation" &&
               name != "class_getSuperclass") {
      // The first frame outside the lookup made the send (objrt_msgSend is inlined there).
      return lookup ? Value("objrt_msgSend") : Value();
    }
  }
  return Value();
}

Value FRCrashDoctor::lastStackEntry(const Value& report) const {
  Value backtrace = backtraceFromThreadReport(crashedThreadReport(report));
  return backtrace.isArray() ? backtrace.at(0) : Value();
}

// "armv7" is ARM. "i386" and "i686" are X86, because they start with 'i' and have "86" at index 2.
// "X86_64" matches X86_64 after it is lower-cased.
FRCrashDoctorCPUFamily FRCrashDoctor::cpuFamily(const Value& report) const {
  Value arch = systemReport(report)["cpu_arch"];
  if (!arch.isString()) return FRCrashDoctorCPUFamilyUnknown;
  const std::string& text = arch.string();
  if (text.find("arm") == 0) return FRCrashDoctorCPUFamilyARM;
  if (text.find('i') == 0 && text.find("86") == 2) return FRCrashDoctorCPUFamilyX86;
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (contains(lower, "x86_64")) return FRCrashDoctorCPUFamilyX86_64;
  return FRCrashDoctorCPUFamilyUnknown;
}

Value FRCrashDoctor::registerNameForFamily(FRCrashDoctorCPUFamily family,
                                           int32_t paramIndex) const {
  static const char* const arm[] = {"r0", "r1", "r2", "r3"};
  static const char* const x86[] = {"edi", "esi", "edx", "ecx"};
  static const char* const x86_64[] = {"rdi", "rsi", "rdx", "rcx"};
  // Only indices 0 to 3 exist, one per argument register; any other index, or an unknown family,
  // gives an empty Value.
  if (paramIndex < 0 || paramIndex > 3) return Value();
  switch (family) {
    case FRCrashDoctorCPUFamilyARM:
      return Value(arm[paramIndex]);
    case FRCrashDoctorCPUFamilyX86:
      return Value(x86[paramIndex]);
    case FRCrashDoctorCPUFamilyX86_64:
      return Value(x86_64[paramIndex]);
    default:
      return Value();
  }
}

bool FRCrashDoctor::isInvalidAddress(const Value& error) const {
  Value mach = error["mach"];
  // When a mach section is present it alone decides, and the signal name is not consulted.
  if (!mach.isNone()) return isText(mach["exception_name"], "EXC_BAD_ACCESS");
  return isText(error["signal"]["name"], "SIGSEGV");
}

bool FRCrashDoctor::isMathError(const Value& error) const {
  Value mach = error["mach"];
  if (!mach.isNone()) return isText(mach["exception_name"], "EXC_ARITHMETIC");
  return isText(error["signal"]["name"], "SIGFPE");
}

// Three sources are checked in order: string values among the notable addresses, symbol names in
// the backtrace, then the glibc message before an abort.
bool FRCrashDoctor::isMemoryCorruption(const Value& report) const {
  Value thread = crashedThreadReport(report);
  Value notable = thread["notable_addresses"];
  if (notable.isDictionary()) {
    for (const auto& [name, object] : notable.entries()) {
      if (!isText(object["type"], "string") || !object["value"].isString()) continue;
      const std::string& text = object["value"].string();
      if (contains(text, "autorelease pool page") && contains(text, "corrupted")) return true;
      if (contains(text, "incorrect checksum for freed object")) return true;
    }
  }
  Value backtrace = backtraceFromThreadReport(thread);
  if (backtrace.isArray()) {
    for (const Value& entry : backtrace.elements()) {
      const Value& symbol = entry["symbol_name"];
      if (isText(symbol, "objc_autoreleasePoolPush") ||
          isText(symbol, "free_list_checksum_botch") ||
          isText(symbol, "szone_malloc_should_clear")) {
        return true;
      }
      if (isText(symbol, "lookUpMethod") && isText(entry["object_name"], "libobjc.A.dylib")) {
        return true;
      }
    }
  }
  // On Linux the C library finds a damaged heap or stack itself, and says so before it aborts.
  const std::string* message = glibcAbortMessage(errorReport(report));
  // "free(): double free detected" also starts with the "free(): " heap-check prefix; excluding it
  // here keeps a double free from being counted as corruption.
  if (message != nullptr && !isDoubleFree(errorReport(report))) {
    if (isHeapCheckMessage(*message)) return true;
    if (startsWith(*message, "*** stack smashing detected ***")) return true;
  }
  return false;
}

bool FRCrashDoctor::isStackOverflow(const Value& thread) const {
  return thread["stack"]["overflow"].boolValue();
}

bool FRCrashDoctor::isDeadlock(const Value& report) const {
  return isText(errorReport(report)["type"], "deadlock");
}

bool FRCrashDoctor::isFailedAssertion(const Value& error) const {
  const std::string* message = glibcAbortMessage(error);
  return message != nullptr && contains(*message, "Assertion `") && contains(*message, "' failed.");
}

bool FRCrashDoctor::isDoubleFree(const Value& error) const {
  const std::string* message = glibcAbortMessage(error);
  return message != nullptr && startsWith(*message, "free(): double free detected");
}

bool FRCrashDoctor::isBufferOverflow(const Value& error) const {
  const std::string* message = glibcAbortMessage(error);
  return message != nullptr && startsWith(*message, "*** buffer overflow detected ***");
}

FRCrashDoctorFunctionCall FRCrashDoctor::lastFunctionCall(const Value& report) const {
  FRCrashDoctorFunctionCall call;
  // The name comes from the innermost frame; diagnose may later replace it with the result of
  // runtimeCallName.
  call.setName(lastStackEntry(report)["symbol_name"]);

  Value thread = crashedThreadReport(report);
  Value registers = basicRegistersFromThreadReport(thread);
  Value notable = thread["notable_addresses"];
  // With an unknown family, registerNameForFamily gives no name for any index, so the call has no
  // params.
  FRCrashDoctorCPUFamily family = cpuFamily(report);
  FRCrashDoctorFunctionCall::Params params;
  for (int32_t index = 0; index < 4; index++) {
    Value registerName = registerNameForFamily(family, index);
    if (!registerName.isString()) continue;
    auto param = std::make_shared<FRCrashDoctorParam>();
    // With no value for the register, the address comes from the empty Value's integer value.
    param->setAddress(unsignedOf(registers[registerName.string()]));
    Value object = notable[registerName.string()];
    // A register found among the notable addresses takes its type and details from that entry.
    // Otherwise the param's value is the register's address as hex text, such as "0x1000".
    if (!object.isNone()) {
      Value type = object["type"];
      param->setType(type);
      if (isText(type, "string")) {
        param->setValue(object["value"]);
      } else if (isText(type, "objc_object")) {
        param->setClassName(object["class"]);
        param->setIsInstance(true);
      } else if (isText(type, "objc_class")) {
        param->setClassName(object["class"]);
        param->setIsInstance(false);
      }
      param->setPreviousClassName(object["last_deallocated_obj"]);
    } else {
      param->setValue(Value(pointerText(param->address())));
    }
    params.push_back(std::move(param));
  }
  call.setParams(std::move(params));
  return call;
}

Value FRCrashDoctor::zombieCall(const FRCrashDoctorFunctionCall& call) const {
  // This applies only when the receiver, param 0, carries the class of a deallocated object. A
  // send lists all four parameters and a retain lists one.
  if (call.params().empty() || call.params()[0]->previousClassName().isNone()) return Value();
  if (isText(call.name(), "objc_msgSend") || isText(call.name(), "objrt_msgSend")) {
    return Value(call.descriptionWithParamCount(4));
  }
  if (isText(call.name(), "objc_retain") || isText(call.name(), "objrt_retain")) {
    return Value(call.descriptionWithParamCount(1));
  }
  return Value();
}

std::string FRCrashDoctor::appendOriginatingCall(const std::string& text,
                                                 const Value& callName) const {
  // No suffix is added when the call name is missing or is "main".
  if (callName.isNone() || isText(callName, "main")) return text;
  return text + fnd::format("\nOriginated at or in a subcall of %@", callName);
}

Value FRCrashDoctor::diagnoseCrash(const Value& report) const {
  // Any exception thrown while diagnosing becomes the result text instead of escaping to the
  // caller.
  try {
    return diagnose(report);
  } catch (const std::exception& e) {
    // C++ exceptions carry no call stack of their own.
    return Value(fnd::format(
        "No diagnosis due to exception %@\nPlease file a bug report to the FRCrash project.",
        e.what()));
  } catch (...) {
    return Value(
        "No diagnosis due to exception (unknown)\nPlease file a bug report to the FRCrash "
        "project.");
  }
}

Value FRCrashDoctor::diagnose(const Value& report) const {
  Value error = errorReport(report);
  Value lastFunctionName = lastInAppStackEntry(report)["symbol_name"];
  Value thread = crashedThreadReport(report);

  // The order of these checks decides the answer: a SIGABRT whose message reports a double free is
  // named a double free before the broader memory-corruption check runs.
  if (isDeadlock(report)) {
    return Value(fnd::format("Main thread deadlocked in %@", lastFunctionName));
  }
  if (isStackOverflow(thread)) {
    return Value(fnd::format("Stack overflow in %@", lastFunctionName));
  }
  if (isText(error["type"], "nsexception")) {
    Value nsexception = error["nsexception"];
    // The nsexception's own "reason" is preferred when that key exists, and the error's "reason"
    // is used otherwise.
    Value reason = nsexception.contains("reason") ? nsexception["reason"] : error["reason"];
    return Value(appendOriginatingCall(
        fnd::format("Application threw exception %@: %@", nsexception["name"], reason),
        lastFunctionName));
  }
  // An uncaught C++ exception is the same mistake in the other language: its type name and
  // what() are the report's exception name and reason.
  if (isText(error["type"], "cpp_exception")) {
    return Value(appendOriginatingCall(fnd::format("Application threw exception %@: %@",
                                                   error["cpp_exception"]["name"], error["reason"]),
                                       lastFunctionName));
  }
  if (isFailedAssertion(error)) {
    // The reason is known to be text here, because isFailedAssertion only matches when
    // glibcAbortMessage found a string reason.
    return Value(appendOriginatingCall(
        fnd::format("Assertion failed: %@", assertionText(error["reason"].string())),
        lastFunctionName));
  }
  if (isDoubleFree(error)) {
    return Value(appendOriginatingCall("Memory was freed twice (double free).", lastFunctionName));
  }
  if (isBufferOverflow(error)) {
    return Value(appendOriginatingCall(
        "Buffer overflow: a write past the end of a buffer was caught before it happened.",
        lastFunctionName));
  }
  if (isMemoryCorruption(report)) {
    return Value("Rogue memory write has corrupted memory.");
  }
  if (isMathError(error)) {
    return Value(
        appendOriginatingCall("Math error (usually caused from division by 0).", lastFunctionName));
  }
  // The object runtime's send has no frame of its own: it is the lookup on top of the caller, so
  // the call is named for what the frames show, with the registers of the innermost one (the
  // receiver is still in the first argument register when its class word is read).
  FRCrashDoctorFunctionCall call = lastFunctionCall(report);
  // A name taken from the runtime frames replaces the innermost frame's symbol, so a send or
  // retain found in the lookup is judged as that call.
  Value runtimeCall = runtimeCallName(report);
  if (runtimeCall.isString()) call.setName(runtimeCall);
  Value zombie = zombieCall(call);
  if (!zombie.isNone()) {
    return Value(appendOriginatingCall(fnd::format("Possible zombie in call: %@", zombie),
                                       lastFunctionName));
  }
  if (isInvalidAddress(error)) {
    uint64_t address = unsignedOf(error["address"]);
    // A general-protection fault (an address that is not canonical, such as a pointer overwritten
    // with text) comes with no address at all: the 0 in the report is not the pointer, and
    // calling it null would send the reader after the wrong bug.
    if (address == 0 && error["signal"]["code"].integerValue() == kSIKernel &&
        isText(error["signal"]["name"], "SIGSEGV")) {
      return Value(appendOriginatingCall(
          "Attempted to dereference garbage pointer (general protection fault: the address is "
          "unknown).",
          lastFunctionName));
    }
    // The address is printed unsigned: a value stored as -1 prints as 0xffffffffffffffff.
    if (address != 0) {
      return Value(appendOriginatingCall(
          fnd::format("Attempted to dereference garbage pointer %@.", pointerText(address)),
          lastFunctionName));
    }
    return Value(appendOriginatingCall("Attempted to dereference null pointer.", lastFunctionName));
  }
  // No check matched, so there is no diagnosis.
  return Value();
}
