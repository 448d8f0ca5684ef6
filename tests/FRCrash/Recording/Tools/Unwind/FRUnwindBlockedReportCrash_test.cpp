// A report from a real crash while two threads that block every signal wait three frames deep (in
// nanosleep and in sigwait): their frames in the report, checked against the known call chains,
// the mark on the frame a stack scan found, and the report read back as the facade reads it (fixed
// up, decoded, named by the symbolicator) and turned into a tracking-service event.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/Symbolication/FRCrashReportSymbolicator.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "Vigil/VigilEvent.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

std::vector<std::string> frameNames(const Value& thread) {
  std::vector<std::string> names;
  for (const Value& frame : thread["backtrace"]["contents"].elements()) {
    names.push_back(frame["symbol_name"].string());
  }
  return names;
}

size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return i;
  }
  return SIZE_MAX;
}

// The report's thread whose frames name `function`.
Value threadWith(const Value& report, const std::string& function) {
  for (const Value& thread : report["crash"]["threads"].elements()) {
    if (indexOf(frameNames(thread), function) != SIZE_MAX) return thread;
  }
  return {};
}

TEST(FRUnwindBlockedReport, AThreadThatBlocksEverySignalIsReportedToItsFirstFrame) {
  testsupport::ScratchDir dir;
  std::string path = dir.file("report.json");
  testsupport::ChildOutcome outcome =
      testsupport::runChild(BLOCKED_REPORT_HELPER_PATH, {path},
                            testsupport::capturing(testsupport::Capture::Output, 120));
  ASSERT_FALSE(outcome.hung) << outcome.output;
  ASSERT_EQ(SIGSEGV, outcome.termSignal) << outcome.output;

  std::string raw = testsupport::readFile(path);
  char* fixed = frcrf_fixupCrashReport(raw.c_str());
  ASSERT_NE(nullptr, fixed) << raw.substr(0, 4000);
  Value report = FRJSONCodec::decode(fixed, strlen(fixed), FRJSONDecodeOptionNone);
  free(fixed);
  ASSERT_TRUE(report.isDictionary());

  struct Case {
    std::string body;
    int scannedFrame;  // the frame of the chain below that a stack scan found, -1 none
  } cases[] = {
      // nanosleep saves no register: the innermost frame's CFA is its frame pointer, which only
      // the scan finds (and the frame pointer the caller saved carries the walk on from there).
      {"brdemo_blockedSleep", 1},
      // sigwait's frames save the frame pointer: the call frame information recovers it.
      {"brdemo_blockedSigwait", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Value thread = threadWith(report, c.body + "Inner");
    ASSERT_TRUE(thread.isDictionary()) << report["crash"]["threads"].description();
    std::vector<std::string> names = frameNames(thread);
    Value frames = thread["backtrace"]["contents"];
    // The system call's function and its caller in the C library, the program's four frames, and
    // start_thread and clone3 in the C library.
    ASSERT_EQ(8u, names.size()) << thread["backtrace"].description();
    EXPECT_EQ(
        (std::vector<std::string>{c.body + "Inner", c.body + "Middle", c.body, "brdemo_worker"}),
        std::vector<std::string>(names.begin() + 2, names.begin() + 6));
    for (size_t i : {0, 1, 6, 7}) EXPECT_EQ("libc.so.6", frames.at(i)["object_name"].string()) << i;
    EXPECT_FALSE(thread.contains("registers")) << "its registers are unknown, not zero";
    for (size_t i = 0; i < frames.count(); i++) {
      bool scanned = c.scannedFrame >= 0 && int(i) == 2 + c.scannedFrame;
      EXPECT_EQ(scanned ? Value("scan") : Value(), frames.at(i)["trust"]) << i;
    }
  }
  // The crashed thread and the frames of every stopped thread are proven, not scanned.
  Value crashed = threadWith(report, "brdemo_fault");
  ASSERT_TRUE(crashed.isDictionary());
  EXPECT_EQ(1u, indexOf(frameNames(crashed), "main"));
  for (const Value& frame : crashed["backtrace"]["contents"].elements()) {
    EXPECT_FALSE(frame.contains("trust"));
  }

  // Read back with the symbolicator, the marked frame keeps its mark beside its new names.
  frcrash_symbolicateReports(&report);
  Value middle = threadWith(report, "brdemo_blockedSleepInner")["backtrace"]["contents"].at(3);
  EXPECT_EQ("brdemo_blockedSleepMiddle", middle["symbolicated_name"].string());
  EXPECT_EQ("scan", middle["trust"].string());

  // The event carries the mark on that frame alone (frames run oldest first there).
  Value event = VigilEvent::convertReport(report);
  int marked = 0;
  for (const Value& thread : event["threads"].elements()) {
    for (const Value& frame : objectForKeyPath(thread, "stacktrace/frames").elements()) {
      if (!frame.contains("trust")) continue;
      marked++;
      EXPECT_EQ("scan", frame["trust"].string());
      EXPECT_EQ("brdemo_blockedSleepMiddle", frame["function"].string());
    }
  }
  EXPECT_EQ(1, marked) << event.description();
}

}  // namespace
