// The crash doctor on hand-written reports: which sentence each kind of crash gets, which rule
// wins when several fit, how it reads the arguments of the last call, and that broken reports
// give no sentence rather than a fault. Real crashes and their sentences are in
// Facade/FRCrashDoctorCrash_test.cpp.
#include "FRCrash/Recording/FRCrashDoctor.h"

#include <gtest/gtest.h>

#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

using fnd::Value;

namespace {

// Decodes with no options; an undecodable text fails the current test with the text shown, but the
// empty value is still returned, so the caller's later checks fail against it.
Value parse(const std::string& json) {
  Value v = FRJSONCodec::decode(json.data(), json.size(), FRJSONDecodeOptionNone);
  EXPECT_FALSE(v.isNone()) << json;
  return v;
}

// The members of a report the doctor reads; the crashed thread is the second of two.
struct Report {
  // The default error is a mach EXC_BAD_ACCESS with SIGSEGV code 1 at address 0, which the "null
  // pointer" row expects to read as a null dereference with an origin in app_copy.
  std::string error = R"({"mach": {"exception_name": "EXC_BAD_ACCESS"},
                          "signal": {"name": "SIGSEGV", "code": 1}, "address": 0, "type": "mach"})";
  // Frames run innermost first: memcpy in libc is the last call (lastFunctionCall names it), and
  // app_copy is the first frame in the app that is not main, which kFromCopy names.
  std::string frames = R"([{"object_name": "libc.so.6", "symbol_name": "memcpy"},
                           {"object_name": "app", "symbol_name": "app_copy"},
                           {"object_name": "app", "symbol_name": "main"}])";
  // Keys are the x86-64 argument registers in order, matching indices 0 to 3 of
  // registerNameForFamily for that family.
  std::string registers = R"({"rdi": 1, "rsi": 2, "rdx": 3, "rcx": 4})";
  // Descriptions of what registers or stack slots point at, keyed by register name; empty means
  // nothing is described.
  std::string notable = "{}";
  // Spliced in raw as a JSON literal, so it must be the bare text true or false, not a quoted
  // string.
  std::string overflow = "false";
  // Spliced between quotes as cpu_arch; it picks the CPU family and so which registers hold
  // arguments.
  std::string arch = "x86_64";

  // Every member is pasted in as raw JSON text, so each must be valid for its slot. The crashed
  // thread is placed second, after a non-crashed thread with an empty backtrace.
  Value value() const {
    return parse(R"({"report": {"process_name": "app"}, "system": {"cpu_arch": ")" + arch +
                 R"("}, "crash": {"error": )" + error +
                 R"(, "threads": [{"crashed": false, "backtrace": {"contents": []}},
                   {"crashed": true, "backtrace": {"contents": )" +
                 frames + R"(}, "registers": {"basic": )" + registers +
                 R"(}, "stack": {"overflow": )" + overflow + R"(}, "notable_addresses": )" +
                 notable + "}]}}");
  }
};

// The reason must already be quoted JSON text and is left out when empty; for example
// signalError("SIGFPE") yields {"signal": {"name": "SIGFPE", "code": 0}, "address": 0, "type":
// "signal"}.
std::string signalError(const std::string& name, const std::string& reason = "", int code = 0) {
  return R"({"signal": {"name": ")" + name + R"(", "code": )" + std::to_string(code) +
         R"(}, "address": 0, )" + (reason.empty() ? "" : R"("reason": )" + reason + ", ") +
         R"("type": "signal"})";
}

// Maps "no diagnosis" to the string "(none)" so table rows can compare plain strings.
std::string diagnosis(const Report& report) {
  Value d = FRCrashDoctor::doctor()->diagnoseCrash(report.value());
  return d.isNone() ? "(none)" : d.string();
}

// The second line of a sentence when the origin frame is app_copy.
const char* const kFromCopy = "\nOriginated at or in a subcall of app_copy";

// Each row pairs one hand-built report with its expected sentence; every report starts from the
// defaults above, so a row differs from a null-pointer crash in app_copy only in the member it
// sets.
TEST(FRCrashDoctorTest, EachKindOfCrashGetsItsSentence) {
  struct Case {
    const char* what;
    Report report;
    std::string expected;
  };
  Report deadlock;
  // The overflow flag is set as well, so this report also fits the stack-overflow rule; the
  // expected sentence shows the deadlock rule taking precedence.
  deadlock.error = R"({"signal": {"name": "SIGSEGV"}, "address": 0, "type": "deadlock"})";
  deadlock.overflow = "true";
  Report deadlockOutsideApp = deadlock;
  // With libc as the only frame no app function is found, and the sentence prints "(null)" in its
  // place.
  deadlockOutsideApp.frames = R"([{"object_name": "libc.so.6", "symbol_name": "futex_wait"}])";
  Report overflow;
  overflow.overflow = "true";
  Report nsexception;
  // The exception's own reason is expected over the error's reason; the next report drops it to
  // show the fallback.
  nsexception.error = R"({"reason": "from the error", "type": "nsexception",
                          "nsexception": {"name": "NSRangeException", "reason": "own reason"}})";
  Report nsexceptionWithoutReason;
  nsexceptionWithoutReason.error = R"({"reason": "from the error", "type": "nsexception",
                                       "nsexception": {"name": "NSRangeException"}})";
  Report cppException;
  cppException.error = R"({"signal": {"name": "SIGABRT"}, "reason": "vector::_M_range_check",
                           "type": "cpp_exception", "cpp_exception": {"name": "std::out_of_range"}})";
  Report checksum;
  // The checksum text sits in a register description, not in the error.
  checksum.notable = R"({"rsi": {"type": "string",
                         "value": "malloc: incorrect checksum for freed object 0x1"}})";
  Report poolPage;
  poolPage.notable = R"({"stack@0x10": {"type": "string",
                         "value": "autorelease pool page 0x1 corrupted"}})";
  // An allocator frame on top gives the corruption sentence with no origin line.
  Report mallocFrame;
  mallocFrame.frames = R"([{"object_name": "libsystem_malloc.dylib",
                            "symbol_name": "szone_malloc_should_clear"}])";
  Report lookUp;
  lookUp.frames = R"([{"object_name": "libobjc.A.dylib", "symbol_name": "lookUpMethod"}])";
  // The same symbol outside the runtime library does not count as a lookup; the expected sentence
  // then names lookUpMethod as the origin because it is an app frame.
  Report lookUpElsewhere;
  lookUpElsewhere.frames = R"([{"object_name": "app", "symbol_name": "lookUpMethod"}])";
  Report fpeSignal;
  fpeSignal.error = signalError("SIGFPE");
  // A mach member is present, so the SIGFPE signal is not what decides the sentence;
  // EXC_BAD_ACCESS at 0 reads as a null dereference.
  Report fpeWithMach;
  fpeWithMach.error = R"({"mach": {"exception_name": "EXC_BAD_ACCESS"},
                          "signal": {"name": "SIGFPE"}, "address": 0, "type": "mach"})";
  Report arithmetic;
  arithmetic.error = R"({"mach": {"exception_name": "EXC_ARITHMETIC"},
                         "signal": {"name": "SIGSEGV"}, "type": "mach"})";
  Report garbage;
  // No signal member; the address 16 prints as 0x10.
  garbage.error = R"({"mach": {"exception_name": "EXC_BAD_ACCESS"}, "address": 16})";
  Report upperHalf;
  // An address of -8 read as unsigned 64 bits is 0xfffffffffffffff8.
  upperHalf.error = R"({"signal": {"name": "SIGSEGV", "code": 1}, "address": -8})";
  Report inMain;
  inMain.frames = R"([{"object_name": "app", "symbol_name": "main"}])";
  Report unnamedFrame;
  // A frame with no symbol name adds no origin line, like a frame in main.
  unnamedFrame.frames = R"([{"object_name": "app", "instruction_addr": 5}])";
  Report protection;
  // Signal code 128 turns the sentence into a general-protection fault that names no address.
  protection.error = R"({"mach": {"exception_name": "EXC_BAD_ACCESS"},
                         "signal": {"name": "SIGSEGV", "code": 128}, "address": 0})";
  Report plainAbort;
  plainAbort.error = signalError("SIGABRT");
  Report assertion;
  assertion.error = signalError(
      "SIGABRT", R"("app: src/copy.c:12: app_copy: Assertion `length <= capacity' failed.")");
  Report assertionOddLayout;
  // With the markers out of order, the expected sentence keeps the whole reason.
  assertionOddLayout.error = signalError("SIGABRT", R"("' failed. comes before Assertion `x")");
  Report doubleFree;
  doubleFree.error = signalError("SIGABRT", R"("free(): double free detected in tcache 2")");
  Report heapCheck;
  heapCheck.error = signalError("SIGABRT", R"("malloc(): corrupted top size")");
  Report doubleFreeOrCorruption;
  doubleFreeOrCorruption.error = signalError("SIGABRT", R"x("double free or corruption (out)")x");
  Report stackSmashing;
  stackSmashing.error = signalError("SIGABRT", R"("*** stack smashing detected ***: terminated")");
  Report fortify;
  fortify.error = signalError("SIGABRT", R"("*** buffer overflow detected ***: terminated")");
  Report heapTextOnOtherSignal;
  // The same heap text as heapCheck under SIGTERM instead of SIGABRT gets no sentence.
  heapTextOnOtherSignal.error = signalError("SIGTERM", R"("free(): invalid pointer")");
  Report unknownSignal;
  unknownSignal.error = signalError("SIGILL");

  // Rows that append kFromCopy show where an origin line is added, and rows without it show where
  // none is.
  const Case cases[] = {
      {"a deadlock wins over every other rule", deadlock, "Main thread deadlocked in app_copy"},
      {"a deadlock outside the app names no function", deadlockOutsideApp,
       "Main thread deadlocked in (null)"},
      {"stack overflow", overflow, "Stack overflow in app_copy"},
      {"object exception", nsexception,
       std::string("Application threw exception NSRangeException: own reason") + kFromCopy},
      {"object exception without its own reason", nsexceptionWithoutReason,
       std::string("Application threw exception NSRangeException: from the error") + kFromCopy},
      {"C++ exception", cppException,
       std::string("Application threw exception std::out_of_range: vector::_M_range_check") +
           kFromCopy},
      {"freed-object checksum text", checksum, "Rogue memory write has corrupted memory."},
      {"pool page text", poolPage, "Rogue memory write has corrupted memory."},
      {"allocator frame", mallocFrame, "Rogue memory write has corrupted memory."},
      {"method lookup in the runtime", lookUp, "Rogue memory write has corrupted memory."},
      {"method lookup elsewhere", lookUpElsewhere,
       "Attempted to dereference null pointer.\nOriginated at or in a subcall of lookUpMethod"},
      {"SIGFPE without mach", fpeSignal,
       std::string("Math error (usually caused from division by 0).") + kFromCopy},
      {"with mach the signal is not read", fpeWithMach,
       std::string("Attempted to dereference null pointer.") + kFromCopy},
      {"EXC_ARITHMETIC", arithmetic,
       std::string("Math error (usually caused from division by 0).") + kFromCopy},
      {"garbage pointer", garbage,
       std::string("Attempted to dereference garbage pointer 0x10.") + kFromCopy},
      {"an address in the upper half", upperHalf,
       std::string("Attempted to dereference garbage pointer 0xfffffffffffffff8.") + kFromCopy},
      {"null pointer", Report(), std::string("Attempted to dereference null pointer.") + kFromCopy},
      {"main adds no origin", inMain, "Attempted to dereference null pointer."},
      {"an unnamed frame adds no origin", unnamedFrame, "Attempted to dereference null pointer."},
      {"a general-protection fault names no address", protection,
       std::string("Attempted to dereference garbage pointer (general protection fault: the "
                   "address is unknown).") +
           kFromCopy},
      {"plain abort", plainAbort, "(none)"},
      {"failed assertion", assertion,
       std::string("Assertion failed: length <= capacity") + kFromCopy},
      {"assertion text laid out otherwise", assertionOddLayout,
       std::string("Assertion failed: ' failed. comes before Assertion `x") + kFromCopy},
      {"double free", doubleFree, std::string("Memory was freed twice (double free).") + kFromCopy},
      {"heap check", heapCheck, "Rogue memory write has corrupted memory."},
      {"double free or corruption", doubleFreeOrCorruption,
       "Rogue memory write has corrupted memory."},
      {"stack smashing", stackSmashing, "Rogue memory write has corrupted memory."},
      {"fortify check", fortify,
       std::string("Buffer overflow: a write past the end of a buffer was caught before it "
                   "happened.") +
           kFromCopy},
      {"heap text on another signal", heapTextOnOtherSignal, "(none)"},
      {"a signal no rule knows", unknownSignal, "(none)"},
  };
  // The row's label is printed on a mismatch, so a failing row can be found without counting
  // cases.
  for (const Case& c : cases) {
    EXPECT_EQ(diagnosis(c.report), c.expected) << c.what;
  }
}

// A message to a freed object: the innermost frame is the runtime's message send and the
// receiver register points at memory the zombie monitor saw freed.
TEST(FRCrashDoctorTest, AMessageToAFreedObjectIsDescribedAsTheCallItWas) {
  // The innermost frame is the runtime's message send, and rdi carries last_deallocated_obj
  // "Track". The expected sentence names the receiver Track rather than __NSCFString, takes the
  // selector from rsi, shows rdx as "NSString (instance)" and rcx as quoted text.
  Report zombie;
  zombie.frames = R"([{"object_name": "libobjc.A.dylib", "symbol_name": "objc_msgSend"},
                      {"object_name": "app", "symbol_name": "app_copy"}])";
  zombie.notable = R"({"rdi": {"type": "objc_object", "class": "__NSCFString",
                               "last_deallocated_obj": "Track"},
                       "rsi": {"type": "string", "value": "doThis:with:"},
                       "rdx": {"type": "objc_object", "class": "NSString"},
                       "rcx": {"type": "string", "value": "text"}})";
  EXPECT_EQ(diagnosis(zombie),
            std::string("Possible zombie in call: -[Track doThis:NSString (instance) :\"text\"]") +
                kFromCopy);

  // Receiver by class, a class argument, an argument without description, more keywords than
  // registers.
  Report classes = zombie;
  // The receiver and one argument are classes. The selector has three keywords but only rdx and
  // rcx remain for arguments, so the unknown rcx and the missing third argument both print as "?".
  classes.notable = R"({"rdi": {"type": "objc_class", "class": "Track"},
                        "rsi": {"type": "string", "value": "a:b:c:"},
                        "rdx": {"type": "objc_class", "class": "Album"},
                        "rcx": {"type": "unknown"}})";
  FRCrashDoctorFunctionCall call = FRCrashDoctor::doctor()->lastFunctionCall(classes.value());
  EXPECT_EQ(call.descriptionForObjCCall(), Value("-[Track a:Album (class) :? :?]"));
  // No selector text: no message-send text, the plain form instead.
  call.params()[1]->setType(Value("unknown"));
  EXPECT_TRUE(call.descriptionForObjCCall().isNone());
  // Asking for 9 parameters lists only the 4 the call has. Each line ends with a space after its
  // value, and Param 4 (rcx, unknown) prints nothing.
  EXPECT_EQ(call.descriptionWithParamCount(9),
            "Function: objc_msgSend\nParam 1:  Track (class) \nParam 2:  a:b:c: \n"
            "Param 3:  Album (class) \nParam 4:  ");

  // The retain of a freed object names its one argument.
  Report retain = zombie;
  // The first frame has no object name; the only app frame is main, so the expected sentence has
  // no origin line.
  retain.frames = R"([{"symbol_name": "objc_retain"}, {"object_name": "app",
                      "symbol_name": "main"}])";
  retain.notable = R"({"rdi": {"type": "unknown", "last_deallocated_obj": "Track"}})";
  EXPECT_EQ(diagnosis(retain),
            "Possible zombie in call: Function: objc_retain\nParam 1:  (was Track)");

  // Without the argument registers' names there are no arguments, so no zombie.
  Report unknownArch = zombie;
  // For an unknown architecture no argument registers are named, so the zombie reading is lost and
  // the default null-pointer sentence remains.
  unknownArch.arch = "sparc";
  EXPECT_EQ(diagnosis(unknownArch),
            std::string("Attempted to dereference null pointer.") + kFromCopy);
}

// The object runtime is linked into the program: a message send leaves the lookup of the
// receiver's class on top of the caller that made it (the send itself is inlined there, or a
// template instance when it is not), a retain goes through the same lookup. Which frames are a
// send to a freed object, and which frame the sentence names as where it came from.
TEST(FRCrashDoctorTest, AMessageToAFreedObjectThroughTheLinkedRuntime) {
  // Each frame ends with a comma so frames can be concatenated; caller closes the array.
  auto frame = [](const std::string& name) {
    return R"({"object_name": "app", "symbol_name": ")" + name + R"("},)";
  };
  const std::string getClass = frame("object_getClass");
  const std::string lookUp = frame("objrt_lookUpImp(objrt_object*, objrt_selector const*)");
  const std::string send = frame("void objrt_msgSend<void>(objrt_object*, objrt_selector const*)");
  const std::string retain = frame("objrt_retain");
  const std::string caller = R"({"object_name": "app", "symbol_name": "app_copy"}])";
  const std::string sent = "Possible zombie in call: -[Track play]" + std::string(kFromCopy);
  const std::string retained =
      "Possible zombie in call: Function: objrt_retain\nParam 1:  (was Track)" +
      std::string(kFromCopy);
  // 139637976731648 is 0x7f0000001000, the fault address set below, printed in hex.
  const std::string garbage =
      "Attempted to dereference garbage pointer 0x7f0000001000." + std::string(kFromCopy);
  // Each frame list is preceded by an opening bracket and ends with caller, so the innermost
  // frames vary while app_copy is always the last.
  struct Case {
    std::string frames;
    std::string sentence;
  } cases[] = {
      {"[" + getClass + lookUp + caller, sent},
      {"[" + getClass + lookUp + send + caller, sent},
      {"[" + lookUp + caller, sent},
      {"[" + getClass + lookUp + retain + caller, retained},
      {"[" + getClass + lookUp + send + retain + caller, retained},
      // The program asked for the class of a freed object itself: no message was sent.
      {"[" + getClass + caller, garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    Report zombie;
    // The fault address equals the value in rdi, the freed receiver.
    zombie.error = R"({"signal": {"name": "SIGSEGV", "code": 1}, "address": 139637976731648,
                       "type": "signal"})";
    zombie.frames = c.frames;
    zombie.registers = R"({"rdi": 139637976731648, "rsi": 2, "rdx": 3, "rcx": 4})";
    zombie.notable = R"({"rdi": {"type": "unknown", "last_deallocated_obj": "Track"},
                         "rsi": {"type": "string", "value": "play"}})";
    EXPECT_EQ(diagnosis(zombie), c.sentence);
  }

  // An object exception is raised by the runtime; the sentence names the program's function.
  Report raised;
  raised.error = R"({"signal": {"name": "SIGABRT"}, "reason": "gone", "type": "nsexception",
                     "nsexception": {"name": "TrackException"}})";
  // The raise frame is in the app but is passed over as origin; the sentence names app_copy.
  raised.frames = R"([{"object_name": "app", "symbol_name": "objrt_raise"},)" + caller;
  EXPECT_EQ(diagnosis(raised),
            "Application threw exception TrackException: gone" + std::string(kFromCopy));
}

TEST(FRCrashDoctorTest, ArgumentsAreReadFromTheRegistersTheArchitectureNames) {
  auto doctor = FRCrashDoctor::doctor();
  struct Case {
    const char* arch;
    FRCrashDoctorCPUFamily family;
    const char* first;
  } const cases[] = {
      {"armv7", FRCrashDoctorCPUFamilyARM, "r0"},
      {"arm64", FRCrashDoctorCPUFamilyARM, "r0"},
      {"i386", FRCrashDoctorCPUFamilyX86, "edi"},
      {"i686", FRCrashDoctorCPUFamilyX86, "edi"},
      {"x86_64", FRCrashDoctorCPUFamilyX86_64, "rdi"},
      {"X86_64h", FRCrashDoctorCPUFamilyX86_64, "rdi"},
      {"ia64", FRCrashDoctorCPUFamilyUnknown, nullptr},
      {"aarch64", FRCrashDoctorCPUFamilyUnknown, nullptr},
  };
  // Each architecture string is checked for both its family and the name of its first argument
  // register, with none expected for the unknown family.
  for (const Case& c : cases) {
    Report report;
    report.arch = c.arch;
    EXPECT_EQ(doctor->cpuFamily(report.value()), c.family) << c.arch;
    EXPECT_EQ(doctor->registerNameForFamily(c.family, 0), c.first ? Value(c.first) : Value())
        << c.arch;
  }
  // Index 3 is the last argument register; 4 and -1 fall outside the range and give none.
  EXPECT_EQ(doctor->registerNameForFamily(FRCrashDoctorCPUFamilyX86_64, 3), Value("rcx"));
  EXPECT_TRUE(doctor->registerNameForFamily(FRCrashDoctorCPUFamilyX86_64, 4).isNone());
  EXPECT_TRUE(doctor->registerNameForFamily(FRCrashDoctorCPUFamilyX86_64, -1).isNone());

  // A register the report does not describe is its value as an address; one it lacks is 0.
  Report report;
  // These two registers replace the defaults, so rdx and rcx are absent. rdi -16 becomes the
  // address 0xfffffffffffffff0, rsi shows its described text, and the missing rdx reads as "0x0".
  report.registers = R"({"rdi": -16, "rsi": 255})";
  report.notable = R"({"rsi": {"type": "string", "value": "play:"}})";
  FRCrashDoctorFunctionCall call = doctor->lastFunctionCall(report.value());
  // The call is named after the innermost frame of the default backtrace.
  EXPECT_EQ(call.name(), Value("memcpy"));
  ASSERT_EQ(call.params().size(), 4u);
  EXPECT_EQ(call.params()[0]->address(), 0xfffffffffffffff0u);
  EXPECT_EQ(call.params()[0]->value(), Value("0xfffffffffffffff0"));
  EXPECT_EQ(call.params()[1]->address(), 255u);
  EXPECT_EQ(call.params()[1]->value(), Value("play:"));
  EXPECT_EQ(call.params()[2]->value(), Value("0x0"));
}

// Reports cut short or of the wrong shape give no sentence (or one from what is there), never a
// fault.
TEST(FRCrashDoctorTest, BrokenReportsGiveNoSentence) {
  auto doctor = FRCrashDoctor::doctor();
  // Each entry gives a member the wrong type at a different depth: the root, crash, error and
  // threads, the frame contents, and scalar fields.
  const char* const reports[] = {
      "{}",
      "[]",
      R"({"crash": "text"})",
      R"({"crash": {"error": [], "threads": "none"}})",
      R"({"crash": {"error": {"type": 5}, "threads": [1, {"crashed": true,
          "backtrace": {"contents": {"a": 1}}, "notable_addresses": [1]}]}})",
      R"({"report": {"process_name": 7}, "system": {"cpu_arch": 3}, "crash": {"error":
          {"signal": {"name": "SIGABRT"}, "type": "signal", "reason": 12},
          "crashed_thread": {"backtrace": {"contents": [null, 4]}}}})",
  };
  for (const char* json : reports) {
    EXPECT_TRUE(doctor->diagnoseCrash(parse(json)).isNone()) << json;
  }
  // An empty value is checked as well.
  EXPECT_TRUE(doctor->diagnoseCrash(Value()).isNone());
}

// The facade gives a report and the report its handler's crash embedded the sentence for the
// whole report; a report no rule fits keeps no diagnosis member.
TEST(FRCrashDoctorTest, TheFacadeStoresTheDiagnosisInTheReport) {
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  ASSERT_TRUE(crash);
  // The inner report is a SIGFPE, which would read as a math error on its own.
  Report inner;
  inner.error = signalError("SIGFPE");
  Value report = Report().value();
  report.set("recrash_report", inner.value());
  crash->doctorReport(report);
  std::string expected = std::string("Attempted to dereference null pointer.") + kFromCopy;
  EXPECT_EQ(report["crash"]["diagnosis"], Value(expected));
  // The embedded report is expected to carry the outer report's sentence, not its own math-error
  // one.
  EXPECT_EQ(report["recrash_report"]["crash"]["diagnosis"], Value(expected));

  Report plainAbort;
  plainAbort.error = signalError("SIGABRT");
  Value none = plainAbort.value();
  // A stale diagnosis is put in first, to show that a report no rule fits has the member removed
  // rather than kept.
  none["crash"].set("diagnosis", Value("stale"));
  crash->doctorReport(none);
  EXPECT_FALSE(none["crash"].contains("diagnosis"));
}

}  // namespace
