// The client as a program uses it: breadcrumbs written by a process that then crashes for real,
// the report sent at the next start to the local collector, and what happens to a report whose
// send failed. Also the sink alone: held until the host is reachable, answered once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/ToolsTestSupport.h"
#include "Vigil/FRCrashInstallationVigil.h"
#include "Vigil/FRCrashReportSinkVigil.h"
#include "Vigil/TestVigilCollector.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NetworkReachability.h"
#include "tests/support/ChildProcess.h"

using fnd::Value;
using testsupport::VigilCollector;

namespace {

// One program: a private cache directory kept across its launches.
struct ClientProgram {
  testsupport::ScratchDir dir;

  std::string breadcrumbFile(int n) const {
    return dir.file("cache/Breadcrumbs/VigilClientHelper/breadcrumbjsondata." + std::to_string(n));
  }
  std::vector<std::string> reportFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir.file("cache"), ignored)) {
      std::string name = entry.path().filename().string();
      if (name.find("-report-") != std::string::npos && entry.path().extension() == ".json")
        names.push_back(entry.path().string());
    }
    return names;
  }
  void crash(const VigilCollector& collector, int breadcrumbs) const {
    testsupport::ChildOutcome out = testsupport::runChild(
        VIGIL_CLIENT_HELPER_PATH, {dir.file("cache"), collector.dsn(), collector.caFile(), "crash",
                                   std::to_string(breadcrumbs)});
    EXPECT_FALSE(out.hung) << out.output;
    EXPECT_EQ(out.termSignal, SIGSEGV) << out.output;
  }
  // The send at start ("send": the helper runs the main queue's loop until the answer; "wait"
  // and "wait-elsewhere": it has no loop and waits with waitForPendingSends); returns the line
  // the helper wrote about the answer.
  std::string start(const VigilCollector& collector, const std::string& mode = "send") const {
    std::string answer = dir.file("answer");
    std::filesystem::remove(answer);
    testsupport::ChildOutcome out = testsupport::runChild(
        VIGIL_CLIENT_HELPER_PATH,
        {dir.file("cache"), collector.dsn(), collector.caFile(), mode, answer}, 150);
    EXPECT_FALSE(out.hung) << out.output;
    EXPECT_EQ(out.exitCode, 0) << out.output;
    std::string line = testsupport::readFile(answer);
    return line.substr(0, line.find('\n'));
  }
};

std::vector<std::string> messages(const Value& breadcrumbs) {
  std::vector<std::string> list;
  for (const Value& crumb : breadcrumbs.elements()) list.push_back(crumb["message"].string());
  return list;
}

std::vector<std::string> crumbRange(int first, int last) {
  std::vector<std::string> list;
  for (int i = first; i <= last; ++i) list.push_back("crumb " + std::to_string(i));
  return list;
}

TEST(VigilBreadcrumbs, NewestElevenTravelInTheNextCrashsEvent) {
  VigilCollector collector;
  struct Case {
    int written, first;
  } cases[] = {{0, 0}, {3, 1}, {25, 15}};
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ClientProgram program;
    program.crash(collector, c.written);

    // One file per breadcrumb, numbered from 1, each an error log line.
    for (int n = 1; n <= c.written; ++n) {
      std::string text = testsupport::readFile(program.breadcrumbFile(n));
      Value crumb = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
      ASSERT_TRUE(crumb.isDictionary()) << n << ": " << text;
      EXPECT_EQ(crumb["category"].string(), "log");
      EXPECT_EQ(crumb["level"].string(), "error");
      EXPECT_EQ(crumb["message"].string(), "crumb " + std::to_string(n));
      EXPECT_FALSE(crumb.contains("data"));
      EXPECT_TRUE(
          std::regex_match(crumb["timestamp"].string(),
                           std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})")))
          << crumb["timestamp"].string();
    }
    EXPECT_FALSE(std::filesystem::exists(program.breadcrumbFile(c.written + 1)));

    EXPECT_EQ(program.start(collector), "completed 1 reports 1 error none");
    auto events = collector.storedEvents();
    ASSERT_EQ(events.size(), size_t(++stored));
    // The newest stored event is this program's: find it by its breadcrumbs' absence or range.
    bool found = false;
    for (const auto& [name, event] : events) {
      Value crumbs = event["breadcrumbs"];
      if (c.written == 0 ? crumbs.isNone() : messages(crumbs) == crumbRange(c.first, c.written))
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(program.reportFiles().empty()) << "a delivered report is deleted";
  }
}

TEST(VigilClient, AReportWhoseSendFailedIsDeliveredAtTheNextStart) {
  ClientProgram program;
  {
    VigilCollector serverError({"--status", "500"});
    program.crash(serverError, 2);
    EXPECT_EQ(program.start(serverError), "completed 0 reports 1 error 500");
    EXPECT_TRUE(serverError.storedEvents().empty());
  }
  ASSERT_EQ(program.reportFiles().size(), 1u) << "kept after a 500";
  {
    VigilCollector dropping({"--drop"});
    std::string answer = program.start(dropping);
    EXPECT_TRUE(answer.starts_with("completed 0 reports 1 error ")) << answer;
    EXPECT_NE(answer, "completed 0 reports 1 error none");
  }
  ASSERT_EQ(program.reportFiles().size(), 1u) << "kept after a dropped connection";

  VigilCollector collector;
  EXPECT_EQ(program.start(collector), "completed 1 reports 1 error none");
  auto events = collector.storedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(messages(events.begin()->second["breadcrumbs"]), crumbRange(1, 2));
  EXPECT_TRUE(program.reportFiles().empty());
  EXPECT_EQ(program.start(collector), "completed 1 reports 0 error none");
  EXPECT_EQ(collector.storedEvents().size(), 1u);
}

// A program with no run loop of ours gets its reports delivered and can wait for that before it
// exits: waiting on the main thread runs the main queue; waiting elsewhere leaves it to the main
// queue's stand-in while the main thread is busy with something else.
TEST(VigilClient, AProgramWithoutARunLoopDeliversAndWaitsForTheSend) {
  VigilCollector collector;
  for (const char* mode : {"wait", "wait-elsewhere"}) {
    SCOPED_TRACE(mode);
    ClientProgram program;
    program.crash(collector, 1);
    size_t before = collector.storedEvents().size();
    // start() checks that the helper exits 0: its wait answered that the send finished.
    EXPECT_EQ(program.start(collector, mode), "completed 1 reports 1 error none");
    EXPECT_EQ(collector.storedEvents().size(), before + 1);
    EXPECT_TRUE(program.reportFiles().empty()) << "a delivered report is deleted";
    // Nothing stored: nothing to wait for.
    EXPECT_EQ(program.start(collector, mode), "completed 1 reports 0 error none");
  }
}

// ----- The sink alone -----

Value minimalReport(const std::string& id) {
  return Value::dictionary(
      {{"report", Value::dictionary({{"id", Value(id)}, {"timestamp", Value(1700000000)}})},
       {"crash", Value::dictionary(
                     {{"error", Value::dictionary(
                                    {{"type", Value("signal")},
                                     {"signal", Value::dictionary({{"name", Value("SIGSEGV")},
                                                                   {"signal", Value(11)}})}})}})}});
}

Value twoReports() {
  return Value::array({minimalReport("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"),
                       minimalReport("1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")});
}

struct SinkAnswer {
  int calls = 0;
  bool completed = false;
  fnd::OptionalError error;
  Value reports;
};

std::shared_ptr<SinkAnswer> filter(FRCrashReportSinkVigil& sink, Value reports) {
  auto answer = std::make_shared<SinkAnswer>();
  sink.filterReports(reports, [answer](Value filtered, bool completed, fnd::OptionalError error) {
    // Completions arrive on the session's queue; the main queue records them for the test.
    fnd::DispatchQueue::main().async([answer, filtered, completed, error] {
      answer->calls++;
      answer->completed = completed;
      answer->error = error;
      answer->reports = filtered;
    });
  });
  return answer;
}

std::shared_ptr<FRCrashReportSinkVigil> sinkFor(const VigilCollector& collector) {
  auto sink = FRCrashReportSinkVigil::sinkWithDsn(collector.dsn());
  sink->setAdditionalCABundlePath(collector.caFile());
  return sink;
}

TEST(VigilSink, NoReportsCompleteAtOnce) {
  FRCrashReportSinkVigil sink("https://k:s@vigil.example.com/13");
  int calls = 0;
  sink.filterReports(Value::array(), [&](Value reports, bool completed, fnd::OptionalError e) {
    calls++;
    EXPECT_TRUE(completed);
    EXPECT_FALSE(e);
    EXPECT_EQ(reports.count(), 0u);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sink.reachableOperation());
}

TEST(VigilSink, HoldsTheSendUntilTheHostIsReachable) {
  VigilCollector collector;
  auto sink = sinkFor(collector);
  auto answer = filter(*sink, twoReports());
  // Nothing has run on the main thread yet, so the host's reachability is unknown: held.
  ASSERT_TRUE(sink->reachableOperation());
  std::shared_ptr<FRReachabilityFRCrash> watcher = sink->reachableOperation()->reachability();
  ASSERT_TRUE(watcher);
  watcher->onReachabilityFlagsChanged(fnd::kReachabilityFlagsConnectionRequired);
  EXPECT_TRUE(sink->reachableOperation()->reachability()) << "not reachable yet: still held";
  EXPECT_EQ(answer->calls, 0);

  watcher->onReachabilityFlagsChanged(fnd::kReachabilityFlagsReachable);
  EXPECT_FALSE(sink->reachableOperation()->reachability()) << "sent once reachable";
  ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return answer->calls > 0; }, 120));
  fnd::RunLoop::drainPending();
  EXPECT_EQ(answer->calls, 1);
  EXPECT_TRUE(answer->completed);
  EXPECT_FALSE(answer->error);
  EXPECT_EQ(answer->reports.count(), 2u) << "the whole input list";
  EXPECT_EQ(collector.storedEvents().size(), 2u);
}

TEST(VigilSink, AnswersOnceAfterAllSendsWithTheLastError) {
  struct Case {
    std::vector<std::string> flags;
    bool completed;
    int64_t errorCode;  // 0: no error
  } cases[] = {
      {{}, true, 0},
      // Refused for good: the reports would be refused again, so the send counts as done.
      {{"--status", "403"}, true, 0},
      {{"--status", "503"}, false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "200" : c.flags[1]);
    VigilCollector collector(c.flags);
    auto sink = sinkFor(collector);
    auto answer = filter(*sink, twoReports());
    ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return answer->calls > 0; }, 120));
    fnd::RunLoop::drainPending();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->completed, c.completed);
    EXPECT_EQ(answer->error ? answer->error->code() : 0, c.errorCode);
    EXPECT_EQ(collector.storedEvents().size(), c.errorCode == 0 && c.flags.empty() ? 2u : 0u);
  }
}

TEST(VigilInstallation, RequiresTheDsnAndBuildsItsSinkFromIt) {
  FRCrashInstallationVigil installation;
  fnd::OptionalError error = installation.validateProperties();
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("dsn (is nil)"), std::string::npos)
      << error->localizedDescription();
  installation.setDsn("https://k:s@vigil.example.com/13");
  EXPECT_FALSE(installation.validateProperties());
  auto sink = std::dynamic_pointer_cast<FRCrashReportSinkVigil>(installation.sink());
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->dsn(), "https://k:s@vigil.example.com/13");
}

}  // namespace
