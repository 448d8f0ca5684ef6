// The crash doctor's sentence for real crashes: facade_helper crashes once per kind, a later
// launch reads the reports back through the facade, and each report's "crash"/"diagnosis" is
// what the doctor says about that kind of crash. A new kind of crash is one more row.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashDoctor.h"
#include "tests/support/FacadeReports.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

const std::string kFrom = "\nOriginated at or in a subcall of ";

struct Row {
  const char* kind;      // facade_helper's crash kind
  std::string sentence;  // a regular expression for the whole diagnosis; empty: none
};

// glibc's messages and the addresses in a sentence are matched as written; only the parts that
// change from run to run are patterns.
const Row kRows[] = {
    {"segv", R"(Attempted to dereference null pointer\.)" + kFrom + "facade_crash_segv"},
    {"abort", ""},
    {"assert", R"(Assertion failed: value == 7 && "the value must be seven")" + kFrom +
                   "facade_abort_assert"},
    // The second free() is a tail call at -O2, so the frame that made it may be gone.
    {"double-free", R"(Memory was freed twice \(double free\)\.)" + kFrom +
                        "(facade_abort_double_free|facade_crash_entry)"},
    {"fortify",
     R"(Buffer overflow: a write past the end of a buffer was caught before it happened\.)" +
         kFrom + "facade_abort_fortify"},
    {"stack-overflow", "Stack overflow in facade_crash_recurse"},
    {"cpp-exception", "Application threw exception std::runtime_error: facade test exception" +
                          kFrom + "facade_crash_throw"},
    {"divide-by-zero",
     R"(Math error \(usually caused from division by 0\)\.)" + kFrom + "facade_crash_divide"},
    {"bad-function-pointer", R"(Attempted to dereference garbage pointer 0xdeadbeef0\.)" + kFrom +
                                 "facade_crash_call_pointer"},
    // The allocator keeps its own (mangled) link where the object's table of virtual functions
    // was; the call reads through that.
    {"freed-object", R"(Attempted to dereference garbage pointer 0x[0-9a-f]+\.)" + kFrom +
                         "facade_crash_freed_object"},
    {"wild-pointer",
     R"(Attempted to dereference garbage pointer \(general protection fault: the address is unknown\)\.)" +
         kFrom + "facade_crash_wild_pointer"},
    // The object runtime is linked into the program, yet its frames (the raise, the message send)
    // are not where the mistake was made: the sentence names the program's own function.
    {"nsexception", "Application threw exception FacadeException: facade test NSException" + kFrom +
                        "facade_crash_raise"},
    // The message reads the class word of the freed object, which the zombie monitor remembers;
    // the selector is still in the second argument register.
    {"zombie", R"(Possible zombie in call: -\[FacadeZombiePlayer play\])" + kFrom +
                   "facade_crash_message_freed_object"},
    {"deadlock", "Main thread deadlocked in facade_crash_deadlock"},
};

TEST(FRCrashDoctorCrashTest, EveryKindOfRealCrashGetsItsSentence) {
  // The store keeps ten reports, so the crashes go in batches.
  std::map<std::string, Value> reports;
  const size_t kBatch = 8;
  for (size_t first = 0; first < std::size(kRows); first += kBatch) {
    testsupport::ScratchDir dir;
    std::vector<std::vector<std::string>> crashes;
    for (size_t i = first; i < std::min(first + kBatch, std::size(kRows)); i++) {
      crashes.push_back({kRows[i].kind});
    }
    Value read = testsupport::crashAndReadReports(FACADE_HELPER_PATH, dir.path(), crashes);
    for (const Value& report : read.elements()) {
      reports[report["user"]["scenario"].string()] = report;
    }
  }

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.kind);
    ASSERT_EQ(reports.count(row.kind), 1u) << "no report";
    Value crash = reports[row.kind]["crash"];
    if (row.sentence.empty()) {
      EXPECT_FALSE(crash.contains("diagnosis")) << crash["diagnosis"].description();
      continue;
    }
    Value diagnosis = crash["diagnosis"];
    ASSERT_TRUE(diagnosis.isString()) << crash["error"].description();
    EXPECT_TRUE(std::regex_match(diagnosis.string(), std::regex(row.sentence)))
        << diagnosis.string() << "\n  does not match\n"
        << row.sentence;
  }
  // The argument registers are read under the names the writer gives x86-64 registers.
  Value segv = reports["segv"];
  FRCrashDoctorFunctionCall call = FRCrashDoctor::doctor()->lastFunctionCall(segv);
  EXPECT_EQ(call.name(), Value("facade_crash_segv"));
  ASSERT_EQ(call.params().size(), 4u);
  Value registers = FRCrashDoctor::doctor()->crashedThreadReport(segv)["registers"]["basic"];
  const char* const names[] = {"rdi", "rsi", "rdx", "rcx"};
  for (size_t i = 0; i < 4; i++) {
    ASSERT_TRUE(registers.contains(names[i])) << registers.description();
    EXPECT_EQ(call.params()[i]->address(), uint64_t(registers[names[i]].integerValue()))
        << names[i];
  }

  // The garbage address named is the one the report holds (gdb's si_addr for the fault).
  Value freed = reports["freed-object"]["crash"];
  char address[32];
  snprintf(address, sizeof address, "0x%llx.",
           static_cast<unsigned long long>(freed["error"]["address"].integerValue()));
  EXPECT_NE(freed["diagnosis"].string().find(address), std::string::npos)
      << freed["diagnosis"].string();
}

}  // namespace
