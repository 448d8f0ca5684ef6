// A child process faults with the signal monitor and the report writer installed; the report it
// leaves is read back as the facade reads it (fixed up, then decoded) and checked against what the
// child said about itself: its thread count and the registers of the fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

using Outcome = testsupport::ChildOutcome;

Outcome runHelper(const std::string& reportPath, const std::string& scenario) {
  return testsupport::runChild(REPORT_CRASH_HELPER_PATH, {reportPath, scenario});
}

Value readReport(const std::string& path) {
  std::string raw = testsupport::readFile(path);
  char* fixed = frcrf_fixupCrashReport(raw.c_str());
  EXPECT_NE(fixed, nullptr) << raw.substr(0, 4000);
  if (fixed == nullptr) return Value();
  std::string text(fixed);
  free(fixed);
  fnd::OptionalError error;
  Value v = FRJSONCodec::decode(text.data(), text.size(), 0, &error);
  EXPECT_FALSE(v.isNone()) << (error ? error->localizedDescription() : "");
  return v;
}

// Runs the helper's scenario with its report in `dir`: the child dies of the fault and leaves a
// report that reads back.
void crashAndRead(const testsupport::ScratchDir& dir, const std::string& scenario, Outcome* outcome,
                  Value* report) {
  std::string path = dir.file("report.json");
  Outcome& o = *outcome;
  o = runHelper(path, scenario);
  ASSERT_FALSE(o.hung) << o.output;
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  *report = readReport(path);
  ASSERT_FALSE(report->isNone());
}

std::map<std::string, uint64_t> printedRegisters(const std::string& output) {
  std::map<std::string, uint64_t> registers;
  std::regex re("register ([a-z0-9]+)=([0-9]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), re);
       it != std::sregex_iterator(); ++it) {
    registers[(*it)[1].str()] = std::stoull((*it)[2].str());
  }
  return registers;
}

// The crashed thread names the call chain of the fault, innermost first.
void expectFaultingCallChain(const Value& thread) {
  std::vector<std::string> names;
  for (const Value& frame : thread["backtrace"]["contents"].elements()) {
    names.push_back(frame["symbol_name"].string());
  }
  std::vector<std::string> chain = {"report_crash_three", "report_crash_two", "report_crash_one",
                                    "main"};
  ASSERT_GE(names.size(), chain.size()) << thread["backtrace"].description();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), chain)
      << thread["backtrace"].description();
}

TEST(ReportCrash, AFaultLeavesACompleteReportOfEveryThread) {
  testsupport::ScratchDir dir;
  Outcome o;
  Value report;
  ASSERT_NO_FATAL_FAILURE(crashAndRead(dir, "segv", &o, &report));
  EXPECT_EQ(report["report"]["type"].string(), "standard");
  EXPECT_EQ(report["crash"]["error"]["signal"]["name"].string(), "SIGSEGV");
  EXPECT_EQ(report["crash"]["error"]["address"].integerValue(), 0);
  EXPECT_EQ(report["user"]["scenario"].string(), "crash");

  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.output, m, std::regex("threads=([0-9]+)"))) << o.output;
  Value threads = report["crash"].get("threads");
  ASSERT_EQ(threads.count(), size_t(std::stoi(m[1].str()))) << o.output;

  std::map<std::string, uint64_t> expected = printedRegisters(o.output);
  ASSERT_EQ(expected.size(), 18u) << o.output;
  int crashed = 0;
  int workers = 0;
  for (size_t i = 0; i < threads.count(); i++) {
    Value thread = threads.at(i);
    EXPECT_EQ(thread["index"].integerValue(), int64_t(i));
    EXPECT_GE(thread["backtrace"]["contents"].count(), 1u) << thread.description();
    // Every other thread was stopped, so its registers were read.
    ASSERT_TRUE(thread.contains("registers")) << thread.description();
    if (thread["name"].string().rfind("report-worker-", 0) == 0) workers++;
    if (!thread["crashed"].boolValue()) continue;
    crashed++;
    EXPECT_TRUE(thread["current_thread"].boolValue());
    expectFaultingCallChain(thread);
    Value basic = thread["registers"]["basic"];
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(uint64_t(basic[name].integerValue()), value) << name;
    }
    Value stack = thread["stack"];
    EXPECT_EQ(uint64_t(stack["stack_pointer"].integerValue()), expected["rsp"]);
    EXPECT_EQ(uint64_t(stack["dump_start"].integerValue()), expected["rsp"] - 80);
    EXPECT_EQ(stack["contents"].string().size(), 480u);
  }
  EXPECT_EQ(crashed, 1);
  EXPECT_EQ(workers, 4);
}

// Thread names are read when the report is written, not only from the cache (which refreshes a
// minute apart once settled): a thread renamed since, or one that crashes right after it started,
// has its name as it is at the crash. A name longer than the kernel keeps stays whole.
TEST(ReportCrash, ThreadsHaveTheirNamesAsTheyAreAtTheCrash) {
  testsupport::ScratchDir dir;
  Outcome o;
  Value report;
  ASSERT_NO_FATAL_FAILURE(crashAndRead(dir, "names", &o, &report));
  std::vector<std::string> names;
  std::string crashedName;
  for (const Value& thread : report["crash"]["threads"].elements()) {
    names.push_back(thread["name"].string());
    if (thread["crashed"].boolValue()) crashedName = thread["name"].string();
  }
  EXPECT_EQ(crashedName, "fresh-crasher");
  for (const char* expected : {"renamed-after-install-with-a-long-name", "kernel-renamed",
                               "report-worker-2", "report-worker-3"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1)
        << expected << " in " << ::testing::PrintToString(names);
  }
  for (const char* stale : {"report-worker-0", "report-worker-1"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0) << stale;
  }
}

// The crash-notify callback is user code: NULL texts, NULL names inside "user", data streams out
// of order and containers it never closed (or closed too often) must neither fault nor make the
// report unreadable. What cannot be written is left out with whatever was added to it; the rest
// arrives, and the sections after "user" stay where they belong.
TEST(ReportCrash, AMisbehavingCrashNotifyCallbackLeavesAReportThatReadsBack) {
  testsupport::ScratchDir dir;
  Outcome o;
  Value report;
  ASSERT_NO_FATAL_FAILURE(crashAndRead(dir, "misbehave", &o, &report));
  EXPECT_EQ(report.keys(), (std::vector<std::string>{"report", "binary_images", "process", "system",
                                                     "crash", "user", "debug"}));
  Value user = report["user"];
  EXPECT_EQ(user.keys(),
            (std::vector<std::string>{
                "scenario", "first", "null_json", "null_json_open", "null_string", "null_data",
                "null_uuid", "after_null_values", "after_null_names", "text_file", "text_lines",
                "json_file", "data_left_open", "after_open_data", "after_extra_ends", "left_open"}))
      << user.description();
  EXPECT_TRUE(user["null_json"].isNull());
  EXPECT_TRUE(user["null_string"].isNull());
  EXPECT_EQ(user["null_data"].string(), "");
  EXPECT_TRUE(user["null_uuid"].isNull());
  EXPECT_EQ(user["text_file"].string(), "line one\n\"line two\"\n");
  EXPECT_EQ(user["text_lines"], Value::array({Value("line one"), Value("\"line two\"")}));
  EXPECT_EQ(user["json_file"]["from_file"], Value::array({Value(1), Value(2)}));
  EXPECT_EQ(user["data_left_open"].string(), "0102");
  EXPECT_EQ(user["after_open_data"].integerValue(), 5);
  EXPECT_EQ(user["after_extra_ends"].string(), "still in user");
  EXPECT_EQ(user["left_open"]["list_left_open"], Value::array({Value(7), Value("FF")}));
  EXPECT_TRUE(report["debug"].isDictionary());
}

TEST(ReportCrash, ACrashInsideTheHandlerLeavesARecrashReportWithThePartialFirstReport) {
  testsupport::ScratchDir dir;
  Outcome o;
  Value report;
  ASSERT_NO_FATAL_FAILURE(crashAndRead(dir, "recrash", &o, &report));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"recrash_report", "report", "crash"}));
  EXPECT_EQ(report["report"]["type"].string(), "minimal");

  // The first report got as far as the user section, whose open containers were closed.
  Value first = report["recrash_report"];
  EXPECT_EQ(first["report"]["type"].string(), "standard");
  // The user info was flushed before the callback ran; the callback's own member was still in
  // the write buffer when it faulted.
  EXPECT_EQ(first["user"]["scenario"].string(), "crash");
  Value threads = first["crash"].get("threads");
  ASSERT_GE(threads.count(), 5u);
  for (const Value& thread : threads.elements()) {
    if (thread["crashed"].boolValue()) expectFaultingCallChain(thread);
  }

  // The second fault happened in the user section's callback, on the same thread.
  Value crashedThread = report["crash"]["crashed_thread"];
  EXPECT_TRUE(crashedThread["crashed"].boolValue());
  bool namesCallback = false;
  for (const Value& frame : crashedThread["backtrace"]["contents"].elements()) {
    if (frame["symbol_name"].string() == "frcrashreport_writeStandardReport") namesCallback = true;
  }
  EXPECT_TRUE(namesCallback) << crashedThread["backtrace"].description();
  EXPECT_NE(access(dir.file("report.old").c_str(), F_OK), 0);
}

// When no recrash report can be opened, the first report stays where the store looks, cut short
// at the second fault, rather than hidden under another name.
TEST(ReportCrash, WithNoDescriptorLeftTheFirstReportStaysInPlace) {
  testsupport::ScratchDir dir;
  std::string path = dir.file("report.json");
  Outcome o = runHelper(path, "recrash-no-descriptors");
  ASSERT_FALSE(o.hung) << o.output;
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("report.old")));
  std::string raw = testsupport::readFile(path);
  Value partial = FRJSONCodec::decode(raw.data(), raw.size(), FRJSONDecodeOptionKeepPartialObject);
  ASSERT_TRUE(partial.isDictionary()) << raw.substr(0, 2000);
  EXPECT_EQ(partial["report"]["type"].string(), "standard");
  // Up to what the writer had flushed before the second fault: the crash, not the user section.
  EXPECT_EQ(partial["crash"]["error"]["signal"]["name"].string(), "SIGSEGV");
}

TEST(ReportCrash, ARecrashReportEmbedsLongNamesAndLinesOfTheFirstReportWhole) {
  testsupport::ScratchDir dir;
  Outcome o;
  Value report;
  ASSERT_NO_FATAL_FAILURE(crashAndRead(dir, "recrash-long", &o, &report));
  Value first = report["recrash_report"];
  EXPECT_EQ(first["report"]["type"].string(), "standard");

  // The user info's long strings were embedded in the first report (not its error object), and
  // from there into the recrash report, to the last byte.
  Value user = first["user"];
  EXPECT_EQ(user["scenario"].string(), "crash") << user.description().substr(0, 300);
  std::string expectedLine;
  for (int i = 0; i < 120; i++) expectedLine += "console\tline \"quoted\" \xc3\xa9 ";
  EXPECT_EQ(user["console_line"].string().size(), 3000u);
  EXPECT_EQ(user["console_line"].string(), expectedLine);
  EXPECT_EQ(user["note"].string(), std::string(600, 'n'));

  // The crashed thread's frame with the long name, whole, and the frames after it.
  std::string longName;
  for (const Value& thread : first["crash"]["threads"].elements()) {
    if (!thread["crashed"].boolValue()) continue;
    std::vector<std::string> names;
    for (const Value& frame : thread["backtrace"]["contents"].elements()) {
      names.push_back(frame["symbol_name"].string());
    }
    ASSERT_GE(names.size(), 4u);
    longName = names[2];
    EXPECT_EQ(names[3], "main");
  }
  EXPECT_EQ(longName.rfind("report_crash_long_long_symbol_name_padding_", 0), 0u) << longName;
  EXPECT_GE(longName.size(), 5000u);
  EXPECT_EQ(longName.find_first_not_of("report_clong_symbaedih0123456789"), std::string::npos);
}

}  // namespace

// ---- Memory introspection ----------------------------------------------------------------------

std::map<std::string, uint64_t> printedAddresses(const std::string& output) {
  std::map<std::string, uint64_t> addresses;
  std::regex re("address ([a-z0-9]+)=([0-9]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), re);
       it != std::sregex_iterator(); ++it) {
    addresses[(*it)[1].str()] = std::stoull((*it)[2].str());
  }
  return addresses;
}

TEST(ReportCrash, NotableAddressesDescribeWhatTheRegistersPointAt) {
  testsupport::ScratchDir dir;
  Outcome outcome;
  Value report;
  crashAndRead(dir, "memory", &outcome, &report);
  std::map<std::string, uint64_t> addresses = printedAddresses(outcome.output);
  ASSERT_EQ(addresses.size(), 4u) << outcome.output;
  Value thread;
  for (const Value& t : report["crash"]["threads"].elements()) {
    if (t["crashed"].boolValue()) thread = t;
  }
  ASSERT_FALSE(thread.isNone());
  Value basic = thread["registers"]["basic"];
  Value notable = thread["notable_addresses"];
  for (const char* name : {"rbx", "r12", "r13", "r15"}) {
    EXPECT_EQ(uint64_t(basic[name].integerValue()), addresses[name]) << name;
    EXPECT_EQ(uint64_t(notable[name]["address"].integerValue()), addresses[name]) << name;
  }
  // A C++ object: its type, demangled as the report is read back.
  EXPECT_EQ(notable["rbx"]["type"].string(), "cpp_object");
  EXPECT_EQ(notable["rbx"]["class"].string(), "reportcrash::Player");
  // A C string.
  EXPECT_EQ(notable["r12"]["type"].string(), "string");
  EXPECT_EQ(notable["r12"]["value"].string(), "quave playlist entry");
  // An object of the object runtime, with its instance variables.
  EXPECT_EQ(notable["r13"]["type"].string(), "objc_object");
  EXPECT_EQ(notable["r13"]["class"].string(), "QVTrack");
  EXPECT_EQ(notable["r13"]["ivars"]["title"]["value"].string(), "Opening Theme");
  EXPECT_EQ(notable["r13"]["ivars"]["length"].integerValue(), 215);
  // The integer 5 is not notable.
  EXPECT_EQ(basic["r14"].integerValue(), 5);
  EXPECT_TRUE(notable.get("r14").isNone()) << notable.description();
  // A class on the do-not-introspect list: type and class only.
  EXPECT_EQ(notable["r15"].keys(), (std::vector<std::string>{"address", "type", "class"}));
  EXPECT_EQ(notable["r15"]["class"].string(), "__NSDate");
}

TEST(ReportCrash, AnAddressInAnExceptionReasonIsDescribed) {
  testsupport::ScratchDir dir;
  std::string path = dir.file("report.json");
  Outcome outcome = runHelper(path, "memory-nsexception");
  ASSERT_FALSE(outcome.hung) << outcome.output;
  EXPECT_EQ(outcome.termSignal, SIGABRT) << outcome.output;
  Value report = readReport(path);
  ASSERT_FALSE(report.isNone());
  Value referenced = report["crash"]["error"]["nsexception"]["referenced_object"];
  EXPECT_EQ(uint64_t(referenced["address"].integerValue()), printedAddresses(outcome.output)["rbx"])
      << report["crash"]["error"].description();
  EXPECT_EQ(referenced["type"].string(), "cpp_object");
  EXPECT_EQ(referenced["class"].string(), "reportcrash::Player");
}
