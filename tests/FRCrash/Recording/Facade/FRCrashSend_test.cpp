// The facade at ordinary time, in the test process: reading stored reports, sending them through a
// sink with each delete behaviour, and its settings. The store is initialised on a scratch
// directory directly; nothing is installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/FRCrashC.h"
#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

// How a sink answers: it delivered everything; it failed (and hands its input back, as a filter
// that stops may); it delivered only the second report and says so; a person declined to send.
enum class Answer { Deliver, Fail, DeliverSecondOnly, Decline };

// Records what it is sent and answers as told; `during` runs while the send is in flight.
class RecordingSink : public FRCrashReportFilter {
 public:
  explicit RecordingSink(Answer answer) : answer_(answer) {}
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    calls++;
    received = reports;
    if (during) during();
    fnd::Error offline = fnd::Error::withDescription("RecordingSink", 7, "offline");
    switch (answer_) {
      case Answer::Deliver:
        frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
        break;
      case Answer::Fail:
        frcrash_callCompletion(onCompletion, reports, false, offline);
        break;
      case Answer::DeliverSecondOnly:
        frcrash_callCompletion(onCompletion, Value::array({reports.at(1)}), false,
                               frcrash_deliveryError(offline));
        break;
      case Answer::Decline:
        frcrash_callCompletion(onCompletion, reports, false, std::nullopt);
        break;
    }
  }
  int calls = 0;
  Value received;
  std::function<void()> during;

 private:
  Answer answer_;
};

struct Completion {
  bool called = false;
  Value reports;
  bool completed = false;
  fnd::OptionalError error;
};

class FRCrashSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    frlog_setLogFilename(dir_.file("log.txt").c_str(), true);
    crash_ = FRCrash::init();
    ASSERT_TRUE(crash_);
  }
  void TearDown() override { frlog_setLogFilename(nullptr, false); }

  // A fresh store holding two readable reports and one cut short.
  void freshStore(const std::string& name) {
    reports_ = dir_.file(name);
    frcrs_initialize("FacadeTest", reports_.c_str());
    for (const char* text :
         {"{\"report\":{\"id\":\"A\"},\"user\":{\"n\":1}}",
          "{\"report\":{\"id\":\"B\"},\"user\":{\"n\":2}}", "{\"report\":{\"id\":\"C\"},\"us"}) {
      ids_.push_back(frcrash_addUserReport(text, (int)strlen(text)));
    }
  }
  std::set<int64_t> stored() const {
    int64_t ids[32];
    int count = frcrash_getReportIDs(ids, 32);
    return std::set<int64_t>(ids, ids + count);
  }
  Completion sendAll() {
    Completion c;
    crash_->sendAllReportsWithCompletion(
        [&c](Value reports, bool completed, fnd::OptionalError error) {
          c.called = true;
          c.reports = reports;
          c.completed = completed;
          c.error = error;
        });
    return c;
  }
  std::string log() const { return testsupport::readFile(dir_.file("log.txt")); }

  testsupport::ScratchDir dir_;
  std::shared_ptr<FRCrash> crash_;
  std::string reports_;
  std::vector<int64_t> ids_;
};

// A report is deleted when a server stored it, or after a person declined to send it under
// "always"; a failed send deletes nothing, whatever the behaviour.
TEST_F(FRCrashSendTest, EachDeleteBehaviourAfterEachKindOfAnswer) {
  struct Row {
    FRCDeleteBehavior behavior;
    Answer answer;
    bool firstDeleted, secondDeleted;
  };
  const Row rows[] = {
      {FRCDeleteNever, Answer::Deliver, false, false},
      {FRCDeleteNever, Answer::DeliverSecondOnly, false, false},
      {FRCDeleteNever, Answer::Decline, false, false},
      {FRCDeleteOnSuccess, Answer::Deliver, true, true},
      {FRCDeleteOnSuccess, Answer::Fail, false, false},
      {FRCDeleteOnSuccess, Answer::DeliverSecondOnly, false, true},
      {FRCDeleteOnSuccess, Answer::Decline, false, false},
      {FRCDeleteAlways, Answer::Deliver, true, true},
      {FRCDeleteAlways, Answer::Fail, false, false},
      {FRCDeleteAlways, Answer::DeliverSecondOnly, false, true},
      {FRCDeleteAlways, Answer::Decline, true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "behaviour " << row.behavior << " answer " << int(row.answer));
    ids_.clear();
    frlog_clearLogFile();
    freshStore("Reports" + std::to_string(n++));
    auto sink = std::make_shared<RecordingSink>(row.answer);
    // A report made while the send is in flight was not sent, and must survive the deletion.
    int64_t madeDuringSend = 0;
    sink->during = [&] { madeDuringSend = frcrash_addUserReport("{\"late\":1}", 10); };
    crash_->setSink(sink);
    crash_->setDeleteBehaviorAfterSendAll(row.behavior);

    Completion c = sendAll();
    ASSERT_TRUE(c.called);
    EXPECT_EQ(sink->calls, 1);
    // The readable reports, oldest first, decoded.
    ASSERT_EQ(sink->received.count(), 2u);
    EXPECT_EQ(sink->received.at(0)["report"]["id"].string(), "A");
    EXPECT_EQ(sink->received.at(1)["user"]["n"].integerValue(), 2);
    // The sink's answer reaches the caller as it came.
    EXPECT_EQ(c.completed, row.answer == Answer::Deliver);
    EXPECT_EQ(c.reports.count(), row.answer == Answer::DeliverSecondOnly ? 1u : 2u);
    bool failed = row.answer == Answer::Fail || row.answer == Answer::DeliverSecondOnly;
    EXPECT_EQ(c.error.has_value(), failed);
    EXPECT_NE(log().find("Sending 2 crash reports"), std::string::npos);
    EXPECT_EQ(log().find("Failed to send reports: Error Domain=RecordingSink Code=7") !=
                  std::string::npos,
              failed)
        << log();

    std::set<int64_t> expected = {ids_[2], madeDuringSend};
    if (!row.firstDeleted) expected.insert(ids_[0]);
    if (!row.secondDeleted) expected.insert(ids_[1]);
    EXPECT_EQ(stored(), expected);
  }
}

// The list of a sink that delivered some reports is matched to the stored ones by report ID:
// each stored report at most once, and an entry that names no report sent deletes nothing.
TEST_F(FRCrashSendTest, APartialDeliveryDeletesExactlyTheReportsListed) {
  reports_ = dir_.file("Reports");
  frcrs_initialize("FacadeTest", reports_.c_str());
  for (const char* text :
       {"{\"report\":{\"id\":\"A\"},\"n\":1}", "{\"report\":{\"id\":\"A\"},\"n\":2}",
        "{\"report\":{\"id\":\"B\"}}", "{\"report\":{}}"}) {
    ids_.push_back(frcrash_addUserReport(text, (int)strlen(text)));
  }
  class ListingSink : public FRCrashReportFilter {
   public:
    void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
      Value listed = Value::array(
          {reports.at(0), reports.at(3),
           Value::dictionary({{"report", Value::dictionary({{"id", "Z"}})}}), Value("A")});
      frcrash_callCompletion(onCompletion, listed, false,
                             frcrash_deliveryError(fnd::Error::withDescription("S", 1, "partial")));
    }
  };
  crash_->setSink(std::make_shared<ListingSink>());
  crash_->setDeleteBehaviorAfterSendAll(FRCDeleteOnSuccess);
  Completion c = sendAll();
  ASSERT_TRUE(c.called);
  EXPECT_EQ(stored(), (std::set<int64_t>{ids_[1], ids_[2], ids_[3]}));
  EXPECT_NE(log().find("Kept 3 of 4 crash reports for a later send"), std::string::npos) << log();
}

// Nothing was sent, so nothing may go, under any behaviour.
TEST_F(FRCrashSendTest, WithoutASinkNothingIsSentAndNothingDeleted) {
  for (FRCDeleteBehavior behavior : {FRCDeleteOnSuccess, FRCDeleteAlways}) {
    ids_.clear();
    freshStore(behavior == FRCDeleteAlways ? "Always" : "OnSuccess");
    crash_->setDeleteBehaviorAfterSendAll(behavior);
    Completion c = sendAll();
    ASSERT_TRUE(c.called);
    EXPECT_FALSE(c.completed);
    EXPECT_EQ(c.reports.count(), 2u);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->domain(), "FRCrash");
    EXPECT_EQ(c.error->code(), 0);
    EXPECT_EQ(c.error->localizedDescription(), "No sink set. Crash reports not sent.");
    EXPECT_EQ(stored().size(), 3u);
  }
}

TEST_F(FRCrashSendTest, NothingStoredCompletesAtOnceWithoutTheSink) {
  frcrs_initialize("FacadeTest", dir_.file("Empty").c_str());
  auto sink = std::make_shared<RecordingSink>(Answer::Fail);
  crash_->setSink(sink);
  Completion c = sendAll();
  EXPECT_TRUE(c.called);
  EXPECT_TRUE(c.completed);
  EXPECT_FALSE(c.error.has_value());
  EXPECT_EQ(c.reports.count(), 0u);
  EXPECT_EQ(sink->calls, 0);
  EXPECT_NE(log().find("Sending 0 crash reports"), std::string::npos);
}

TEST_F(FRCrashSendTest, ReadingByIDAndTheInvalidIDs) {
  freshStore("Reports");
  Value report = crash_->reportWithID(ids_[0]);
  EXPECT_EQ(report["user"]["n"].integerValue(), 1);
  Value data = crash_->loadCrashReportJSONWithID(ids_[1]);
  ASSERT_TRUE(data.isData());
  EXPECT_NE(data.bytes().back(), 0);
  EXPECT_TRUE(crash_->reportWithID(ids_[2]).isNone());
  EXPECT_EQ(crash_->reportCount(), 3);
  EXPECT_EQ(crash_->allReports().count(), 2u);

  EXPECT_EQ(frcrash_readReport(0), nullptr);
  EXPECT_EQ(frcrash_readReport(-1), nullptr);
  EXPECT_NE(log().find("Report ID was 0\n"), std::string::npos) << log();
  EXPECT_NE(log().find("Report ID was ffffffffffffffff"), std::string::npos);
  EXPECT_TRUE(crash_->reportWithID(ids_[2] + 100).isNone());
  EXPECT_NE(log().find("Failed to load report ID"), std::string::npos);
}

TEST_F(FRCrashSendTest, DefaultsAndTheZombieSwitch) {
  EXPECT_EQ(crash_->monitoring(), 0xEFu);
  EXPECT_EQ(crash_->deleteBehaviorAfterSendAll(), FRCDeleteAlways);
  EXPECT_EQ(crash_->maxReportCount(), 5);
  EXPECT_TRUE(crash_->introspectMemory());
  EXPECT_EQ(crash_->basePath(), dir_.path() + "/FRCrash/" + crash_->bundleName());
  crash_->setCatchZombies(true);
  EXPECT_EQ(crash_->monitoring(), 0x1EFu);
  crash_->setCatchZombies(false);
  EXPECT_EQ(crash_->monitoring(), 0xEFu);
}

TEST_F(FRCrashSendTest, UserInfoThatCannotBeEncodedKeepsThePreviousOne) {
  crash_->setUserInfo(Value::dictionary({{"b", Value(2)}, {"a", Value("x")}}));
  const char* json = frcrashreport_configuration()->userInfoJSON;
  ASSERT_NE(json, nullptr);
  EXPECT_STREQ(json, "{\"a\":\"x\",\"b\":2}");

  // The writer opens "user" with the members of an object: an array has none to give.
  crash_->setUserInfo(Value::array({Value(1)}));
  EXPECT_EQ(crash_->userInfo()["a"].string(), "x");
  EXPECT_STREQ(frcrashreport_configuration()->userInfoJSON, "{\"a\":\"x\",\"b\":2}");
  EXPECT_NE(log().find("Could not serialize user info: "), std::string::npos);

  crash_->setUserInfo(Value());
  EXPECT_TRUE(crash_->userInfo().isNone());
  EXPECT_EQ(frcrashreport_configuration()->userInfoJSON, nullptr);
}

}  // namespace
