// The signal monitor among other handlers of the program: a handler installed before it must still
// see a fault as the kernel reported it, and a crash's console log must hold only what went wrong.
// signal_chain_helper crashes with the monitor installed through the facade; its own earlier
// handler prints what it was given.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

struct PreviousHandlerSaw {
  bool called = false;
  int sig = 0;
  int code = 0;
  unsigned long long addr = 0, rip = 0, fn = 0;
};

PreviousHandlerSaw parsePrevious(const std::string& output) {
  PreviousHandlerSaw saw;
  std::smatch m;
  static const std::regex line(
      "previous sig=(-?\\d+) code=(-?\\d+) addr=(\\d+) rip=(\\d+) fn=(\\d+)");
  if (std::regex_search(output, m, line)) {
    saw.called = true;
    saw.sig = std::stoi(m[1]);
    saw.code = std::stoi(m[2]);
    saw.addr = std::stoull(m[3]);
    saw.rip = std::stoull(m[4]);
    saw.fn = std::stoull(m[5]);
  }
  return saw;
}

class SignalChain : public ::testing::Test {
 protected:
  testsupport::ChildOutcome run(const std::string& scenario) {
    testsupport::ChildOutcome outcome =
        testsupport::runChild(SIGNAL_CHAIN_HELPER_PATH, {dir_.path(), scenario});
    EXPECT_FALSE(outcome.hung) << outcome.output;
    return outcome;
  }

  // The one report the crash left, as written at crash time, and its decoded form.
  std::string reportText() {
    std::vector<fs::path> files;
    fs::path reports = fs::path(dir_.path()) / "FRCrash/SignalChain/Reports";
    std::error_code error;
    for (auto& entry : fs::directory_iterator(reports, error)) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u) << reports;
    return files.empty() ? "" : testsupport::readFile(files[0]);
  }
  static Value decode(const std::string& text) {
    return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  }

  testsupport::ScratchDir dir_;
};

TEST_F(SignalChain, AnEarlierHandlerSeesTheKernelsFaultAfterTheReportIsWritten) {
  testsupport::ChildOutcome o = run("fault");
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  PreviousHandlerSaw saw = parsePrevious(o.output);
  ASSERT_TRUE(saw.called) << o.output;
  EXPECT_EQ(saw.sig, SIGSEGV);
  // A re-raise would show SI_TKILL, the sender's pid in the address and a pc inside raise.
  EXPECT_EQ(saw.code, SEGV_MAPERR);
  EXPECT_EQ(saw.addr, 0x28u);
  EXPECT_GE(saw.rip, saw.fn);
  EXPECT_LT(saw.rip, saw.fn + 64) << "the pc is not in the faulting function";

  std::string text = reportText();
  Value report = decode(text);
  ASSERT_TRUE(report.isDictionary()) << text;
  EXPECT_EQ(report["crash"]["error"]["signal"]["name"].string(), "SIGSEGV");
  EXPECT_LT(o.output.find("crashing"), o.output.find("previous")) << o.output;
}

TEST_F(SignalChain, AbortStillReachesAnEarlierHandlerAndEndsTheProcess) {
  testsupport::ChildOutcome o = run("abort");
  EXPECT_EQ(o.termSignal, SIGABRT) << o.output;
  PreviousHandlerSaw saw = parsePrevious(o.output);
  ASSERT_TRUE(saw.called) << o.output;
  EXPECT_EQ(saw.sig, SIGABRT);
  EXPECT_LE(saw.code, 0) << "abort's signal is sent, not raised by the processor";
  Value report = decode(reportText());
  ASSERT_TRUE(report.isDictionary());
  EXPECT_EQ(report["crash"]["error"]["signal"]["name"].string(), "SIGABRT");
}

TEST_F(SignalChain, AThreadThatCannotBeStoppedLeavesNoErrorInTheConsoleLog) {
  testsupport::ChildOutcome o = run("blocked");
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  Value report = decode(reportText());
  ASSERT_TRUE(report.isDictionary());
  Value threads = report["crash"]["threads"];
  ASSERT_GE(threads.count(), 2u);
  bool someWithoutRegisters = false;
  for (const Value& thread : threads.elements()) {
    if (!thread.contains("registers")) someWithoutRegisters = true;
  }
  EXPECT_TRUE(someWithoutRegisters) << "the blocking thread was stopped after all";
  const Value& log = report["debug"]["console_log"];
  ASSERT_GT(log.count(), 0u);
  for (const Value& line : log.elements()) {
    EXPECT_EQ(line.string().find("thread_get_state"), std::string::npos) << line.string();
    EXPECT_EQ(line.string().find("thread_suspend"), std::string::npos) << line.string();
    EXPECT_EQ(line.string().find("ERROR"), std::string::npos) << line.string();
  }
}

}  // namespace
