// Application statistics across real launches of one program sharing a private state directory:
// a first launch, a second that crashes (a fault caught by the signal monitor through the
// registry), and a third that finds the crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace {

// One launch: how it ended and what it printed.
struct Launch : testsupport::ChildOutcome {
  // The fields of the first line that starts with prefix, as key -> value.
  std::map<std::string, std::string> line(const std::string& prefix) const {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string text;
    while (std::getline(lines, text)) {
      if (text.rfind(prefix + " ", 0) != 0) continue;
      std::istringstream words(text.substr(prefix.size() + 1));
      std::string word;
      while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      break;
    }
    return fields;
  }
};

Launch launch(const std::string& stateDir, const char* how) {
  return {testsupport::runChild(APPSTATE_HELPER_PATH, {stateDir, how})};
}

TEST(StatisticsAcrossLaunches, ThirdLaunchAfterACrashStartsCountingAgain) {
  testsupport::ScratchDir dir;
  std::string stateFile = dir.file("CrashState.json");

  Launch first = launch(dir.path(), "exit");
  ASSERT_FALSE(first.hung) << first.output;
  EXPECT_EQ(first.exitCode, 0) << first.output;
  auto stats = first.line("launch");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "1") << first.output;
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLaunch"], "1");
  EXPECT_EQ(stats["crashedLastLaunch"], "0");

  Launch second = launch(dir.path(), "crash");
  ASSERT_FALSE(second.hung) << second.output;
  EXPECT_EQ(second.termSignal, SIGSEGV) << second.output;
  stats = second.line("launch");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "2") << second.output;
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "2");
  EXPECT_EQ(stats["crashedLastLaunch"], "0");
  // The context carries the statistics as they were when the fault was caught, and the
  // system record of the crashed process with its memory measured then.
  auto event = second.line("event");
  EXPECT_EQ(event["launchesSinceLastCrash"], "2") << second.output;
  EXPECT_EQ(event["sessionsSinceLaunch"], "1");
  auto system = second.line("system");
  EXPECT_EQ(system["systemName"], "Linux") << second.output;
  EXPECT_EQ(system["bundleID"], "com.example.StateHelper");
  EXPECT_EQ(system["processID"], std::to_string(second.pid));
  EXPECT_GT(std::stoull(system["usableMemory"]), 0u);
  EXPECT_GT(std::stoull(system["freeMemory"]), 0u);
  EXPECT_LE(std::stoull(system["usableMemory"]), std::stoull(system["memorySize"]));
  // The crash was saved on the crashing thread.
  std::string text = testsupport::readFile(stateFile);
  fnd::Value saved = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  EXPECT_TRUE(saved["crashedLastLaunch"].boolValue()) << text;
  EXPECT_EQ(saved["launchesSinceLastCrash"].integerValue(), 2) << text;

  Launch third = launch(dir.path(), "exit");
  ASSERT_FALSE(third.hung) << third.output;
  EXPECT_EQ(third.exitCode, 0) << third.output;
  stats = third.line("launch");
  EXPECT_EQ(stats["crashedLastLaunch"], "1") << third.output;
  EXPECT_EQ(stats["crashedThisLaunch"], "0");
  EXPECT_EQ(stats["launchesSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLastCrash"], "1");
  EXPECT_EQ(stats["sessionsSinceLaunch"], "1");
}

}  // namespace
