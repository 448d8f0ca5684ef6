// The application state: loading the state file (missing, damaged, another version), what
// enabling makes of it, the transitions, and what is saved.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppState.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_AppStateInit.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/Files.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"

using testsupport::OutputCapture;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

class AppStateMonitor : public ::testing::Test {
 protected:
  void TearDown() override { api()->setEnabled(false); }

  static FRCrashMonitorAPI* api() { return frcm_appstate_getAPI(); }
  static const FRCrash_AppState& state() { return *frcrashstate_currentState(); }

  // Initialises from the file (if contents are given) and starts the launch.
  void launch(const char* contents = nullptr) {
    if (contents != nullptr) writeFile(path, contents);
    frcrashstate_initialize(path.c_str());
    api()->setEnabled(true);
  }

  fnd::Value savedFile() const {
    std::string text = readFile(path);
    return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  }

  // Lets the wall clock move on, so that a duration measured from now is above zero.
  static void clockTick() {
    struct timespec start, now;
    clock_gettime(CLOCK_REALTIME, &start);
    do {
      clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_sec == start.tv_sec && now.tv_nsec / 1000 <= start.tv_nsec / 1000 + 1);
  }

  ScratchDir dir;
  std::string path = dir.file("CrashState.json");
};

TEST_F(AppStateMonitor, FirstLaunchWithoutAFileStartsTheCountsAndWritesTheFile) {
  OutputCapture capture;
  launch();
  EXPECT_EQ(capture.text(), "");  // a missing file is no error
  EXPECT_EQ(state().launchesSinceLastCrash, 1);
  EXPECT_EQ(state().sessionsSinceLastCrash, 1);
  EXPECT_EQ(state().sessionsSinceLaunch, 1);
  EXPECT_FALSE(state().crashedLastLaunch);
  EXPECT_TRUE(state().applicationIsInForeground);
  EXPECT_FALSE(state().applicationIsActive);

  fnd::Value saved = savedFile();
  ASSERT_TRUE(saved.isDictionary()) << readFile(path);
  EXPECT_EQ(saved.keys(), (std::vector<std::string>{
                              "version", "crashedLastLaunch", "activeDurationSinceLastCrash",
                              "backgroundDurationSinceLastCrash", "launchesSinceLastCrash",
                              "sessionsSinceLastCrash"}));
  EXPECT_EQ(saved["version"].integerValue(), 1);
  EXPECT_TRUE(saved["crashedLastLaunch"].isBool());
  EXPECT_FALSE(saved["crashedLastLaunch"].boolValue());
  EXPECT_EQ(saved["activeDurationSinceLastCrash"].doubleValue(), 0.0);
  EXPECT_EQ(saved["backgroundDurationSinceLastCrash"].doubleValue(), 0.0);
  EXPECT_EQ(saved["launchesSinceLastCrash"].integerValue(), 1);
  EXPECT_EQ(saved["sessionsSinceLastCrash"].integerValue(), 1);
}

TEST_F(AppStateMonitor, LaunchAfterACrashStartsTheSinceLastCrashValuesFromZero) {
  launch(R"({"version": 1, "crashedLastLaunch": true, "activeDurationSinceLastCrash": 30.5,
             "backgroundDurationSinceLastCrash": 12, "launchesSinceLastCrash": 7,
             "sessionsSinceLastCrash": 9})");
  EXPECT_TRUE(state().crashedLastLaunch);
  EXPECT_FALSE(state().crashedThisLaunch);
  EXPECT_EQ(state().launchesSinceLastCrash, 1);
  EXPECT_EQ(state().sessionsSinceLastCrash, 1);
  EXPECT_EQ(state().activeDurationSinceLastCrash, 0.0);
  EXPECT_EQ(state().backgroundDurationSinceLastCrash, 0.0);
  EXPECT_FALSE(savedFile()["crashedLastLaunch"].boolValue());
}

TEST_F(AppStateMonitor, LaunchWithoutACrashCarriesTheValuesOn) {
  // Integer durations are accepted as numbers.
  launch(R"({"version": 1, "crashedLastLaunch": false, "activeDurationSinceLastCrash": 12,
             "backgroundDurationSinceLastCrash": 2.25, "launchesSinceLastCrash": 7,
             "sessionsSinceLastCrash": 9, "unknownMember": [1, {"x": "y"}]})");
  EXPECT_EQ(state().activeDurationSinceLastCrash, 12.0);
  EXPECT_EQ(state().backgroundDurationSinceLastCrash, 2.25);
  EXPECT_EQ(state().launchesSinceLastCrash, 8);
  EXPECT_EQ(state().sessionsSinceLastCrash, 10);
  EXPECT_EQ(savedFile()["launchesSinceLastCrash"].integerValue(), 8);
  // The longer old text is gone entirely, not only overwritten at its start.
  std::string text = readFile(path);
  EXPECT_EQ(text.find("unknownMember"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}') << text;
}

TEST_F(AppStateMonitor, DamagedFilesAreLoggedAndKeepWhatWasReadBeforeTheDamage) {
  struct Case {
    const char* contents;
    const char* message;     // logged (after the path)
    int launchesAfterwards;  // launches since last crash once enabled
  } cases[] = {
      {R"({"version": 2, "launchesSinceLastCrash": 7})", "Expected version 1 but got 2", 1},
      {R"({"launchesSinceLastCrash": 7, "version": 2})", "Expected version 1 but got 2", 8},
      {R"({"version": 1, "launchesSinceLastCrash": 4, "sessionsSin)", ", offset ", 5},
      {"", ", offset 0: ", 1},
      {"\x01\x02 not json", ", offset 0: Invalid character", 1},
      {R"({"version": 1, "launchesSinceLastCrash": 99999999999})", "", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    OutputCapture capture;
    launch(c.contents);
    std::string log = capture.text();
    if (*c.message == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    }
    // A counter beyond its range stops at the top instead of wrapping round.
    EXPECT_EQ(state().launchesSinceLastCrash, c.launchesAfterwards);
    api()->setEnabled(false);
  }
}

TEST_F(AppStateMonitor, TransitionsAddDurationsAndSessions) {
  launch();
  frcrashstate_notifyAppActive(true);
  EXPECT_TRUE(state().applicationIsActive);
  clockTick();
  frcrashstate_notifyAppActive(false);
  double active = state().activeDurationSinceLaunch;
  EXPECT_GT(active, 0.0);
  EXPECT_EQ(state().activeDurationSinceLastCrash, active);

  frcrashstate_notifyAppInForeground(false);
  EXPECT_FALSE(state().applicationIsInForeground);
  clockTick();
  frcrashstate_notifyAppInForeground(true);
  EXPECT_GT(state().backgroundDurationSinceLaunch, 0.0);
  EXPECT_EQ(state().sessionsSinceLaunch, 2);
  EXPECT_EQ(state().sessionsSinceLastCrash, 2);

  // A crash while active adds the active time, marks the launch and saves.
  frcrashstate_notifyAppActive(true);
  clockTick();
  frcrashstate_notifyAppCrash();
  EXPECT_GT(state().activeDurationSinceLaunch, active);
  EXPECT_TRUE(state().crashedThisLaunch);
  fnd::Value saved = savedFile();
  EXPECT_TRUE(saved["crashedLastLaunch"].boolValue());
  EXPECT_EQ(saved["sessionsSinceLastCrash"].integerValue(), 2);

  // The copy into a crash context is the whole record.
  FRCrash_MonitorContext context = {};
  api()->addContextualInfoToEvent(&context);
  EXPECT_EQ(context.AppState.sessionsSinceLaunch, 2);
  EXPECT_TRUE(context.AppState.crashedThisLaunch);
  EXPECT_TRUE(context.AppState.applicationIsActive);
  EXPECT_EQ(context.AppState.activeDurationSinceLastCrash, state().activeDurationSinceLastCrash);
  EXPECT_EQ(context.AppState.appStateTransitionTime, state().appStateTransitionTime);
}

// A transition whose pair never came (resigning active without having become active, entering
// the foreground from the foreground, terminating in the foreground) has no time to add: the
// application was not in the state it leaves. Nothing may count from the epoch.
TEST_F(AppStateMonitor, ATransitionWithoutItsPairAddsNoDuration) {
  const struct {
    const char* name;
    void (*transition)();
  } cases[] = {
      {"will resign active", [] { frcrashstate_notifyAppActive(false); }},
      {"will enter foreground", [] { frcrashstate_notifyAppInForeground(true); }},
      {"will terminate", [] { frcrashstate_notifyAppTerminate(); }},
      {"crash", [] { frcrashstate_notifyAppCrash(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch(R"({"version": 1, "crashedLastLaunch": false, "activeDurationSinceLastCrash": 5,
               "backgroundDurationSinceLastCrash": 7, "launchesSinceLastCrash": 1,
               "sessionsSinceLastCrash": 1})");
    clockTick();
    c.transition();
    EXPECT_EQ(state().activeDurationSinceLaunch, 0.0);
    EXPECT_EQ(state().backgroundDurationSinceLaunch, 0.0);
    EXPECT_EQ(state().activeDurationSinceLastCrash, 5.0);
    EXPECT_EQ(state().backgroundDurationSinceLastCrash, 7.0);
    frcrashstate_notifyAppTerminate();
    fnd::Value saved = savedFile();
    EXPECT_EQ(saved["activeDurationSinceLastCrash"].doubleValue(), 5.0) << readFile(path);
    EXPECT_EQ(saved["backgroundDurationSinceLastCrash"].doubleValue(), 7.0) << readFile(path);
    api()->setEnabled(false);
  }

  // Paired transitions still count from the launch: background since the move to it, active
  // since becoming active.
  launch();
  frcrashstate_notifyAppInForeground(false);
  clockTick();
  frcrashstate_notifyAppTerminate();
  EXPECT_GT(state().backgroundDurationSinceLastCrash, 0.0);
  EXPECT_LT(state().backgroundDurationSinceLastCrash, 60.0);
}

TEST_F(AppStateMonitor, DisabledItNeitherChangesNorCopiesAnything) {
  launch();
  api()->setEnabled(false);
  FRCrash_AppState before = state();
  frcrashstate_notifyAppActive(true);
  frcrashstate_notifyAppInForeground(false);
  frcrashstate_notifyAppCrash();
  EXPECT_EQ(memcmp(&before, &state(), sizeof(before)), 0);
  FRCrash_MonitorContext context = {};
  api()->addContextualInfoToEvent(&context);
  EXPECT_EQ(context.AppState.launchesSinceLastCrash, 0);
  EXPECT_FALSE(savedFile()["crashedLastLaunch"].boolValue());
}

TEST_F(AppStateMonitor, SaveFailuresAreLoggedAndTheStateIsKept) {
  std::string missingDir = dir.file("no/such/dir/CrashState.json");
  OutputCapture capture;
  frcrashstate_initialize(missingDir.c_str());
  api()->setEnabled(true);
  EXPECT_NE(capture.text().find("Could not open file " + missingDir +
                                " for writing: No such file or directory"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(state().launchesSinceLastCrash, 1);

  // A write that fails is the encoder's "cannot add data".
  EXPECT_FALSE(frcrashstate_saveState(&state(), "/dev/full"));
  EXPECT_NE(capture.text().find("/dev/full: Cannot add data"), std::string::npos) << capture.text();

  // A path that a 500-byte buffer would cut is refused rather than shortened into another file.
  std::string longPath = dir.path() + "/" + std::string(520, 'a');
  frcrashstate_initialize(longPath.c_str());
  EXPECT_NE(capture.text().find("State file path is too long"), std::string::npos);
}

}  // namespace
