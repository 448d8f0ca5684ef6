// Installations: report fields as the crash handler writes them, validation, the sink-less
// error, key paths, pre-filter order, and the whole route from a crash with report fields to a
// sink in the next launch, with the alerts' answers and the delete behaviour.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "FRCrash/Installations/TestInstallation.h"
#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRInternalInconsistencyException.h"
#include "platform/foundation/Dispatch.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

// What the crash callback wrote: (key, JSON text) pairs, then the user callback's mark.
std::vector<std::pair<std::string, std::string>> g_written;

// Stands in for the writer's addJSONElement: every element the crash callback writes must arrive
// closed, and pairs are appended in call order so a test can compare the exact sequence.
void recordJSON(const FRCrashReportWriter*, const char* name, const char* json, bool close) {
  EXPECT_TRUE(close);
  g_written.emplace_back(name, json);
}

// Adds a marker with empty text, so its position among the field elements shows whether the user
// callback runs after them.
void userCallback(const FRCrashReportWriter*) {
  g_written.emplace_back("<user callback>", "");
}

// Clears the shared record, builds a zeroed writer with only addJSONElement set, runs the
// installed handler's crash callback and returns a copy of the record; the installation must be
// installed first with frcrashinst_setInstalledHandlerData.
std::vector<std::pair<std::string, std::string>> writeAtCrashTime() {
  g_written.clear();
  FRCrashReportWriter writer{};
  writer.addJSONElement = recordJSON;
  frcrashinst_crashCallback(&writer);
  return g_written;
}

class InstallationTest : public ::testing::Test {
 protected:
  // The scratch directory is a function-local static, so it outlives every test in the suite;
  // setenv with overwrite 1 replaces any inherited XDG_CACHE_HOME.
  static void SetUpTestSuite() {
    static testsupport::ScratchDir cache;
    // The facade behind installations lives under this private cache directory.
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  }
  // Uninstalls the handler data so a destroyed installation is not left installed for the next
  // test, then runs whatever work was queued on the run loop.
  void TearDown() override {
    frcrashinst_setInstalledHandlerData(nullptr);
    fnd::RunLoop::drainPending();
  }
};

using Written = std::vector<std::pair<std::string, std::string>>;

TEST_F(InstallationTest, CrashTimeCallbackWritesOnlyFieldsWithKeyAndValue) {
  TestInstallation installation;
  // Installed before the values are set; the crash callback reads the installation's live data, so
  // later changes still show.
  frcrashinst_setInstalledHandlerData(installation.crashHandlerData());
  // email has a key and no value; "unkeyed" a value and no key.
  installation.reportFieldForPropertySetValue("unkeyed", "lost");
  installation.setUserID("u-1");
  installation.setProfile(Value::dictionary({{"seats", 3}, {"plan", "trial"}}));
  installation.setOnCrash(userCallback);
  // Expected order is field creation order with the user callback last; the profile's JSON comes
  // out with sorted keys and four-space indents.
  EXPECT_EQ(writeAtCrashTime(),
            (Written{{"user_id", "\"u-1\""},
                     {"profile", "{\n    \"plan\": \"trial\",\n    \"seats\": 3\n}"},
                     {"<user callback>", ""}}));

  // The same name reaches the same field; none unsets it.
  installation.setUserID(Value());
  // Renames the key of the existing profile field rather than making a new one, so the same value
  // is now written as "plan_info".
  installation.reportFieldForPropertySetKey("profile", "plan_info");
  installation.setOnCrash(nullptr);
  // Four fields: the three TestInstallation starts with plus "unkeyed"; unsetting user_id and
  // rekeying profile reuse existing entries.
  EXPECT_EQ(installation.nextFieldIndex(), 4);
  EXPECT_EQ(installation.fields().size(), 4u);
  // With user_id unset and no user callback, only the renamed profile field remains.
  EXPECT_EQ(writeAtCrashTime(),
            (Written{{"plan_info", "{\n    \"plan\": \"trial\",\n    \"seats\": 3\n}"}}));
}

TEST_F(InstallationTest, FieldTableRefusesTheFiveHundredAndFirstName) {
  TestInstallation installation;  // three fields already
  // Fills the table from the three preset fields up to FRCRASHINST_MAX_FIELDS, one new name each.
  for (int i = 3; i < FRCRASHINST_MAX_FIELDS; ++i) {
    ASSERT_TRUE(installation.reportFieldForProperty("p" + std::to_string(i)));
  }
  // A new name past capacity gets null, and setting a value through that name is dropped without
  // growing the table.
  EXPECT_EQ(installation.reportFieldForProperty("one too many"), nullptr);
  installation.reportFieldForPropertySetValue("one too many", "ignored");
  EXPECT_EQ(installation.crashHandlerData()->fieldsCount, FRCRASHINST_MAX_FIELDS);
  // A name already in the full table is still found, since lookup does not need a free slot.
  EXPECT_TRUE(installation.reportFieldForProperty("p499"));
}

TEST_F(InstallationTest, SendStopsOnMissingPropertiesAndMissingSink) {
  struct Case {
    std::vector<std::string> required;
    bool withSink;
    std::string description;
  };
  // The first case lists url and userID, which exist but are unset ("is nil"), and appIdentifier,
  // which is no property ("property not found"); the message keeps the listed order. The second
  // needs no properties but has no sink.
  const Case cases[] = {
      {{"url", "userID", "appIdentifier"},
       true,
       "Installation properties failed validation: url (is nil), userID (is nil), appIdentifier "
       "(property not found)"},
      {{}, false, "Sink was nil (subclasses must implement method \"sink\")"},
  };
  for (const Case& c : cases) {
    TestInstallation installation(c.required);
    if (c.withSink) installation.setSink(FRCrashReportFilterPassthrough::filter());
    int calls = 0;
    installation.sendAllReportsWithCompletion(
        [&](Value reports, bool completed, fnd::OptionalError error) {
          calls++;
          EXPECT_TRUE(reports.isNone());
          EXPECT_FALSE(completed);
          ASSERT_TRUE(error);
          EXPECT_EQ(error->domain(), "TestInstallation");
          EXPECT_EQ(error->code(), 0);
          EXPECT_EQ(error->localizedDescription(), c.description);
        });
    // The completion must have run exactly once before sendAllReportsWithCompletion returned.
    EXPECT_EQ(calls, 1);
  }
  TestInstallation valid;
  valid.setUserID("set");
  EXPECT_FALSE(valid.validateProperties());
}

TEST_F(InstallationTest, KeyPathsAndPreFilterOrder) {
  // Names starting with "/" and the empty name are kept as they are; any other name, even one with
  // an inner slash, gets "user/" in front.
  EXPECT_EQ(FRCrashInstallation::makeKeyPaths({"/system", "email", "", "a/b"}),
            (std::vector<std::string>{"/system", "user/email", "", "user/a/b"}));

  TestInstallation installation;
  std::vector<std::string> order;
  struct Mark : FRCrashReportFilter {
    Mark(std::string n, std::vector<std::string>* o) : name(std::move(n)), order(o) {}
    void filterReports(Value reports, FRCrashFilterCompletion done) override {
      order->push_back(name);
      frcrash_callCompletion(done, reports, true, std::nullopt);
    }
    std::string name;
    std::vector<std::string>* order;
  };
  installation.addPreFilter(std::make_shared<Mark>("A", &order));
  installation.addPreFilter(std::make_shared<Mark>("B", &order));
  installation.prependedFilters()->filterReports(Value::array(), nullptr);
  // Each addPreFilter puts its filter ahead of the earlier ones, so the later-added B runs before
  // A.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
}

TEST_F(InstallationTest, PlainInitIsRefused) {
  struct NoRequiredProperties : FRCrashInstallation {
    NoRequiredProperties() : FRCrashInstallation() {}
  };
  try {
    NoRequiredProperties refused;
    // Reached only if construction did not throw, which the test counts as failure.
    FAIL() << "constructed";
  } catch (const FRInternalInconsistencyException& e) {
    EXPECT_STREQ(e.what(),
                 "FRCrashInstallation does not support init. Subclasses must call "
                 "initWithMaxReportFieldCount:requiredProperties:");
  }
}

// ----- End to end: a crash with report fields, and the next launch's send -----

class InstallationEndToEndTest : public ::testing::Test {
 protected:
  testsupport::ChildOutcome run(std::vector<std::string> args) {
    // Every child gets the scratch directory as its first argument, so the crash and the later
    // send share one report store.
    args.insert(args.begin(), dir_.path());
    testsupport::ChildOutcome outcome = testsupport::runChild(INSTALLATION_HELPER_PATH, args);
    EXPECT_FALSE(outcome.hung) << outcome.output;
    return outcome;
  }
  void crash() {
    testsupport::ChildOutcome crashed = run({"crash"});
    // ASSERT_EQ only returns from crash(); callers continue after a failed crash.
    ASSERT_EQ(crashed.termSignal, SIGSEGV) << crashed.output;
  }
  Value send(int deleteBehavior, const std::string& alert) {
    std::string out = dir_.file("send.json");
    // Removing the old output keeps a stale result from an earlier case from being read if the
    // child writes nothing.
    fs::remove(out);
    // Arguments after the directory: output path, delete behaviour as a decimal number, and the
    // alert mode.
    testsupport::ChildOutcome sent = run({"send", out, std::to_string(deleteBehavior), alert});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    std::string text = testsupport::readFile(out);
    return FRJSONCodec::decode(text.data(), text.size(), 0);
  }
  std::string reportsDir() const { return dir_.path() + "/FRCrash/InstallationHelper/Reports"; }

  testsupport::ScratchDir dir_;
};

TEST_F(InstallationEndToEndTest, StoredReportCarriesTheFieldsThroughPreFiltersToTheSink) {
  crash();
  // The fields as the crash wrote them, in creation order, before the user callback's member.
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(reportsDir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string stored = testsupport::readFile(files[0].string());
  Value user = FRJSONCodec::decode(stored.data(), stored.size(), 0)["user"];
  // Report fields appear in creation order, and the user callback's member is written after them.
  EXPECT_EQ(user.keys(), (std::vector<std::string>{"user_id", "profile", "user_callback"}));

  Value result = send(FRCDeleteOnSuccess, "none");
  EXPECT_TRUE(result["completed"].boolValue());
  EXPECT_TRUE(result["error"].isNull());
  ASSERT_EQ(result["received"].count(), 1u);
  Value received = result["received"].at(0);
  // Keys come sorted out of the JSON encode pre-filter.
  EXPECT_EQ(received.keys(), (std::vector<std::string>{"id", "profile", "type", "user_id"}));
  EXPECT_EQ(received["type"].string(), "mach");
  EXPECT_EQ(received["user_id"].string(), "u-17");
  EXPECT_EQ(received["profile"], Value::dictionary({{"plan", "trial"}, {"seats", 3}}));
  // Under delete-on-success a completed send leaves no stored report.
  EXPECT_EQ(result["reportCountAfter"].integerValue(), 0);
}

TEST_F(InstallationEndToEndTest, AlertAnswersDecideWhatIsSentAndWhatIsKept) {
  struct Case {
    const char* alert;
    int deleteBehavior;
    bool sent;
    int deleteBehaviorAfter;
    int reportsKept;
    const char* error = "";
  };
  const Case cases[] = {
      // Declining a conditional alert stops the chain; "on success" was raised to "always", so
      // the declined report goes too.
      {"no", FRCDeleteOnSuccess, false, FRCDeleteAlways, 0},
      // Under "never" a declined report stays for the next launch.
      {"no", FRCDeleteNever, false, FRCDeleteNever, 1},
      {"yes", FRCDeleteOnSuccess, true, FRCDeleteAlways, 0},
      // Nobody can see the question: nothing leaves the machine, and since nobody declined,
      // nothing is deleted either, under any behaviour.
      {"headless", FRCDeleteNever, false, FRCDeleteNever, 1,
       "Nobody could be asked \"Crash detected\": the reports were not sent."},
      {"headless", FRCDeleteOnSuccess, false, FRCDeleteAlways, 1,
       "Nobody could be asked \"Crash detected\": the reports were not sent."},
      // A notice nobody can see offers no choice: the reports go on.
      {"notice-headless", FRCDeleteOnSuccess, true, FRCDeleteOnSuccess, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alert) + " under delete behaviour " +
                 std::to_string(c.deleteBehavior));
    // Clearing the store first makes each case start with exactly the one report from this crash;
    // reports kept by earlier cases would otherwise change reportCountAfter.
    fs::remove_all(reportsDir());
    crash();
    Value result = send(c.deleteBehavior, c.alert);
    EXPECT_EQ(result["completed"].boolValue(), c.sent);
    // An empty expected error means the result's error must be null.
    if (*c.error) {
      EXPECT_EQ(result["error"].string(), c.error);
    } else {
      EXPECT_TRUE(result["error"].isNull()) << result["error"].description();
    }
    EXPECT_EQ(result["received"].count(), c.sent ? 1u : 0u);
    // deleteBehaviorAfter is what the installation reports after the send, which the alert cases
    // may have raised from on-success to always.
    EXPECT_EQ(result["deleteBehavior"].integerValue(), c.deleteBehaviorAfter);
    EXPECT_EQ(result["reportCountAfter"].integerValue(), c.reportsKept);
    // Only "yes" and "no" put a question to someone, so only they are checked for the recorded
    // alert's text and main-thread flag.
    if (std::string(c.alert) == "yes" || std::string(c.alert) == "no") {
      EXPECT_EQ(result["alerts"], Value::array({Value::dictionary({{"title", "Crash detected"},
                                                                   {"message", "Send the report?"},
                                                                   {"yes", "Send"},
                                                                   {"no", "Don't send"},
                                                                   {"onMainThread", true}})}));
    }
  }
}

}  // namespace
