// A message to a freed object in a child program that records crashes through the facade
// (zombie_helper), with the zombie monitor on and off, read back from the store on the next launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

uint64_t printedAddress(const std::string& output, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex(label + ": 0x([0-9a-f]+)"))) return 0;
  return std::stoull(match[1].str(), nullptr, 16);
}

Value crashedThread(const Value& crash) {
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

struct Outcome {
  testsupport::ChildOutcome crashed;
  Value report;
};

Outcome crashAndReadBack(const char* zombies) {
  testsupport::ScratchDir cache("zombie");
  Outcome outcome;
  outcome.crashed = testsupport::runChild(ZOMBIE_HELPER_PATH, {cache.path(), "crash", zombies});
  std::string out = cache.path() + "/read.json";
  EXPECT_EQ(testsupport::runChild(ZOMBIE_HELPER_PATH, {cache.path(), "read", out}).exitCode, 0);
  std::string text = testsupport::readFile(out);
  Value reports = FRJSONCodec::decode(text.data(), text.size(), 0)["reports"];
  EXPECT_EQ(reports.count(), 1u) << text;
  if (reports.count() == 1) outcome.report = reports.elements()[0];
  return outcome;
}

TEST(ZombieMonitorCrash, MessageToAFreedObjectNamesItsClassAndTheLastFreedException) {
  Outcome outcome = crashAndReadBack("on");
  const std::string& output = outcome.crashed.output;
  SCOPED_TRACE(output);
  EXPECT_EQ(outcome.crashed.termSignal, SIGSEGV);
  EXPECT_NE(output.find("monitoring: 0x1ef"), std::string::npos);
  // In the crashing process the monitor knew the dangling pointer's class.
  EXPECT_NE(output.find("zombie class: QuaveTrack"), std::string::npos);
  uint64_t freed = printedAddress(output, "freed");
  ASSERT_NE(freed, 0u);

  Value crash = outcome.report["crash"];
  EXPECT_EQ(crash["error"]["type"].string(), "mach");
  EXPECT_EQ(crash["error"]["signal"]["name"].string(), "SIGSEGV");
  // The fault is the read of the freed object's class word.
  EXPECT_EQ(uint64_t(crash["error"]["address"].integerValue()), freed);
  // The receiver register still points at the freed object, and the report remembers its class.
  Value receiver = crashedThread(crash)["notable_addresses"]["rdi"];
  EXPECT_EQ(uint64_t(receiver["address"].integerValue()), freed) << receiver.description();
  EXPECT_EQ(receiver["last_deallocated_obj"], Value("QuaveTrack")) << receiver.description();
  EXPECT_EQ(crash["diagnosis"], Value("Possible zombie in call: -[QuaveTrack play]\n"
                                      "Originated at or in a subcall of zombie_message"));

  Value zombie = outcome.report["process"]["last_dealloced_nsexception"];
  ASSERT_TRUE(zombie.isDictionary()) << outcome.report["process"].description();
  EXPECT_EQ(uint64_t(zombie["address"].integerValue()), printedAddress(output, "exception"));
  EXPECT_EQ(zombie["name"].string(), "QuaveZombieException");
  // 2000 characters, cut to the 900-byte buffer with its terminator.
  EXPECT_EQ(zombie["reason"].string(), std::string(899, 'r'));
}

TEST(ZombieMonitorCrash, WithTheMonitorOffTheReportHasNoZombieData) {
  Outcome outcome = crashAndReadBack("off");
  const std::string& output = outcome.crashed.output;
  SCOPED_TRACE(output);
  EXPECT_EQ(outcome.crashed.termSignal, SIGSEGV);
  EXPECT_NE(output.find("monitoring: 0xef"), std::string::npos);
  EXPECT_NE(output.find("zombie class: none"), std::string::npos);
  EXPECT_EQ(uint64_t(outcome.report["crash"]["error"]["address"].integerValue()),
            printedAddress(output, "freed"));
  Value receiver = crashedThread(outcome.report["crash"])["notable_addresses"]["rdi"];
  EXPECT_FALSE(receiver.contains("last_deallocated_obj")) << receiver.description();
  EXPECT_EQ(outcome.report["crash"]["diagnosis"].string().find("Possible zombie"),
            std::string::npos);
  EXPECT_TRUE(outcome.report["process"].isDictionary());
  EXPECT_FALSE(outcome.report["process"].contains("last_dealloced_nsexception"));
}

}  // namespace
