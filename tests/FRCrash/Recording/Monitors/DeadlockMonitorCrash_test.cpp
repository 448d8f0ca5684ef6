// The deadlock monitor in real processes (deadlock_helper): a main queue that stops running jobs
// is reported with the thread that holds it up, and the process aborts; a main queue that keeps
// running jobs, or a watchdog without an interval, is never reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

// Short enough for quick tests; the checks never depend on how long anything took.
const char* const kInterval = "0.3";

class DeadlockMonitorTest : public ::testing::Test {
 protected:
  testsupport::ChildOutcome run(const std::string& scenario, const std::string& interval) {
    testsupport::ChildOutcome outcome =
        testsupport::runChild(DEADLOCK_HELPER_PATH, {dir_.path(), scenario, interval});
    EXPECT_FALSE(outcome.hung) << outcome.output;
    return outcome;
  }

  Value reports() {
    std::string out = dir_.file("reports.json");
    testsupport::ChildOutcome outcome =
        testsupport::runChild(DEADLOCK_HELPER_PATH, {dir_.path(), "read", out});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    std::string text = testsupport::readFile(out);
    return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  }

  testsupport::ScratchDir dir_;
};

std::vector<std::string> frames(const Value& thread) {
  std::vector<std::string> names;
  for (const Value& frame : thread["backtrace"]["contents"].elements()) {
    names.push_back(frame["symbol_name"].isString() ? frame["symbol_name"].string() : "?");
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " <- ") + name;
  return text;
}

struct StuckCase {
  const char* scenario;
  bool mainThreadIsStuck;  // else the main queue's stand-in is
};

void PrintTo(const StuckCase& c, std::ostream* out) {
  *out << c.scenario;
}

class StuckMainQueue : public DeadlockMonitorTest,
                       public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckMainQueue, ReportsTheStuckThreadAsCrashedAndAborts) {
  const StuckCase& c = GetParam();
  testsupport::ChildOutcome outcome = run(c.scenario, kInterval);
  EXPECT_EQ(outcome.termSignal, SIGABRT) << outcome.output;

  Value all = reports();
  ASSERT_EQ(all.count(), 1u) << outcome.output;
  const Value& crash = all.at(0)["crash"];
  EXPECT_EQ(crash["error"]["type"].string(), "deadlock");

  // Exactly one thread is the crashed one: the thread that waits for the lock.
  std::vector<const Value*> crashed;
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) crashed.push_back(&thread);
    EXPECT_NE(thread["name"].isString() ? thread["name"].string() : "",
              "FRCrash Deadlock Detection Thread");
  }
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_GT(crash["threads"].count(), 2u);  // the others are listed beside it
  std::vector<std::string> stuck = frames(*crashed[0]);
  EXPECT_TRUE(has(stuck, "deadlock_wait_for_lock")) << joined(stuck);
  EXPECT_EQ(has(stuck, "main"), c.mainThreadIsStuck) << joined(stuck);
  if (!c.mainThreadIsStuck) {
    EXPECT_EQ((*crashed[0])["name"].string(), "main queue");
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StuckMainQueue,
                         ::testing::Values(
                             // The main thread runs the queue and one of its jobs waits.
                             StuckCase{"job-blocks", true},
                             // The same after the stand-in ran the queue's first jobs: the thread
                             // that runs the stuck job is the one to report.
                             StuckCase{"late-job-blocks", true},
                             // The main thread never comes to its queue: it waits itself.
                             StuckCase{"main-blocks", true},
                             // The stand-in runs the job that waits; the main thread is idle
                             // elsewhere and is not the one to blame.
                             StuckCase{"stand-in-blocks", false}),
                         [](const auto& info) {
                           std::string name = info.param.scenario;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// While the report of a crash is written the main queue runs nothing, and the watchdog, which no
// crash stops, still ticks: it must leave that crash to its report.
TEST_F(DeadlockMonitorTest, AMainQueueHeldUpByTheReportOfACrashIsNotReportedAsDeadlocked) {
  testsupport::ChildOutcome outcome = run("slow-crash", kInterval);
  EXPECT_EQ(outcome.termSignal, SIGSEGV) << outcome.output;
  EXPECT_EQ(outcome.output.find("Detected crash in the crash reporter"), std::string::npos)
      << outcome.output;
  Value all = reports();
  ASSERT_EQ(all.count(), 1u) << outcome.output;
  EXPECT_FALSE(all.at(0).contains("recrash_report"));
  EXPECT_EQ(all.at(0)["crash"]["error"]["type"].string(), "mach");
}

TEST_F(DeadlockMonitorTest, AMainQueueThatKeepsRunningShortJobsIsNeverReported) {
  testsupport::ChildOutcome outcome = run("busy", "0.4");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("busy main thread finished"), std::string::npos) << outcome.output;
  EXPECT_EQ(reports().count(), 0u);
}

TEST_F(DeadlockMonitorTest, AnIntervalOfZeroTurnsTheWatchdogOff) {
  testsupport::ChildOutcome outcome = run("turned-off", kInterval);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("main thread gave up waiting"), std::string::npos)
      << outcome.output;
  EXPECT_EQ(reports().count(), 0u);
}

}  // namespace
