// The client as a program uses it: breadcrumbs written by a process that then crashes for real,
// the report sent at the next start to the local collector, and what happens to a report whose
// send failed. Also the sink alone: held until the host is reachable, answered once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/CrashTime/VigilBreadcrumbsCrashTime.h"
#include "Vigil/FRCrashInstallationVigil.h"
#include "Vigil/FRCrashReportSinkVigil.h"
#include "Vigil/Vigil.h"
#include "Vigil/VigilAnswer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NetworkReachability.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/VigilCollector.h"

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
    crash(collector.dsn(), collector.caFile(), breadcrumbs);
  }
  void crash(const std::string& dsn, const std::string& ca, int breadcrumbs) const {
    testsupport::ChildOutcome out =
        testsupport::runChild(VIGIL_CLIENT_HELPER_PATH,
                              {dir.file("cache"), dsn, ca, "crash", std::to_string(breadcrumbs)});
    EXPECT_FALSE(out.hung) << out.output;
    EXPECT_EQ(out.termSignal, SIGSEGV) << out.output;
  }
  // The send at start ("send": the helper runs the main queue's loop until the answer; "wait"
  // and "wait-elsewhere": it has no loop and waits with waitForPendingSends); returns the line
  // the helper wrote about the answer. *log gets what the helper printed.
  std::string start(const VigilCollector& collector, std::string* log = nullptr) const {
    return start(collector.dsn(), collector.caFile(), log);
  }
  std::string start(const VigilCollector& collector, const std::string& mode) const {
    return start(collector.dsn(), collector.caFile(), nullptr, mode);
  }
  std::string start(const std::string& dsn, const std::string& ca, std::string* log = nullptr,
                    const std::string& mode = "send") const {
    std::string answer = dir.file("answer");
    std::filesystem::remove(answer);
    testsupport::ChildOutcome out = testsupport::runChild(
        VIGIL_CLIENT_HELPER_PATH, {dir.file("cache"), dsn, ca, mode, answer}, 150);
    EXPECT_FALSE(out.hung) << out.output;
    EXPECT_EQ(out.exitCode, 0) << out.output;
    if (log) *log = out.output;
    std::string line = testsupport::readFile(answer);
    return line.substr(0, line.find('\n'));
  }
  // The stored reports' contents, by file name.
  std::map<std::string, std::string> reports() const {
    std::map<std::string, std::string> contents;
    for (const std::string& path : reportFiles()) contents[path] = testsupport::readFile(path);
    return contents;
  }
};

// A DSN whose server nobody runs (nothing listens on port 1): a crash's own send at start then
// fails at once, and the reports of several crashes pile up for the test.
std::string nowhereDSN() {
  return std::string("https://") + testsupport::kVigilKey + ":" + testsupport::kVigilSecret +
         "@127.0.0.1:1/13";
}

// One file of trusted certificates for two collectors, each with a CA of its own.
std::string trustBoth(const ClientProgram& program, const VigilCollector& a,
                      const VigilCollector& b) {
  std::string bundle = program.dir.file("trusted.pem");
  std::ofstream(bundle) << testsupport::readFile(a.caFile()) << testsupport::readFile(b.caFile());
  return bundle;
}

// One launch of the helper in a mode that writes what it saw to a file; returns that text.
std::string runHelperMode(const ClientProgram& program, const std::string& mode) {
  std::string out = program.dir.file(mode + ".out");
  testsupport::ChildOutcome child = testsupport::runChild(
      VIGIL_CLIENT_HELPER_PATH,
      {program.dir.file("cache"), "https://k:s@vigil.example.com/13", "", mode, out});
  EXPECT_FALSE(child.hung) << child.output;
  EXPECT_EQ(child.exitCode, 0) << child.output;
  return testsupport::readFile(out);
}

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
    EXPECT_EQ(program.start(serverError), "completed 0 reports 0 error 500");
    EXPECT_TRUE(serverError.storedEvents().empty());
  }
  ASSERT_EQ(program.reportFiles().size(), 1u) << "kept after a 500";
  {
    VigilCollector dropping({"--drop"});
    std::string answer = program.start(dropping);
    EXPECT_TRUE(answer.starts_with("completed 0 reports 0 error ")) << answer;
    EXPECT_NE(answer, "completed 0 reports 0 error none");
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

// A store request is never redirected: the first server answers each kind of redirect towards a
// second one, which would store the event; the second hears nothing (not the secret, not the
// report), the report stays on disk as it was, and the answer is logged with where it pointed.
// Sent to the second directly, the same report is then stored and deleted.
TEST(VigilClient, ARedirectedReportGoesNowhereAndStaysOnDisk) {
  ClientProgram program;
  std::string secondLog = program.dir.file("second-requests.log");
  VigilCollector second({"--requests-log", secondLog});
  program.crash(nowhereDSN(), second.caFile(), 1);
  auto stored = program.reports();
  ASSERT_EQ(stored.size(), 1u);
  std::string target = "https://127.0.0.1:" + std::to_string(second.port()) + "/api/13/store/";
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    VigilCollector first({"--redirect", std::to_string(code), "--location", target});
    std::string log;
    EXPECT_EQ(program.start(first.dsn(), trustBoth(program, first, second), &log),
              "completed 0 reports 0 error " + std::to_string(code));
    EXPECT_NE(log.find("a redirect to " + target + ", which was not followed"), std::string::npos)
        << log;
    EXPECT_EQ(testsupport::readFile(secondLog), "") << "the second server heard from the client";
    EXPECT_TRUE(second.storedEvents().empty());
    EXPECT_TRUE(program.reports() == stored) << "the report changed or went";
  }
  EXPECT_EQ(program.start(second), "completed 1 reports 1 error none");
  EXPECT_EQ(second.storedEvents().size(), 1u);
  EXPECT_TRUE(program.reportFiles().empty());
}

// A wrong secret is answered 403: not "1 reports sent", but what the server said, and the report
// stays for a start with the right one.
TEST(VigilClient, ARefusalIsToldAndTheReportKept) {
  VigilCollector collector;
  ClientProgram program;
  program.crash(nowhereDSN(), collector.caFile(), 1);
  std::string wrongSecret = collector.dsn();
  wrongSecret.replace(wrongSecret.find(testsupport::kVigilSecret), 32, std::string(32, '0'));
  std::string log;
  EXPECT_EQ(program.start(wrongSecret, collector.caFile(), &log),
            "completed 0 reports 0 error 403");
  EXPECT_EQ(log.find("reports sent"), std::string::npos) << log;
  EXPECT_NE(log.find("Vigil: Failed to send reports: Error Domain=newSendTaskWithReport Code=403 "
                     "\"The Vigil server at 127.0.0.1 answered 403 Forbidden (wrong vigil_secret "
                     "for this project): the event was not stored.\""),
            std::string::npos)
      << log;
  EXPECT_EQ(program.reportFiles().size(), 1u);
  EXPECT_EQ(program.start(collector), "completed 1 reports 1 error none");
  EXPECT_TRUE(program.reportFiles().empty());
}

// One report of a batch failing keeps that one only: the one stored is deleted and never sent
// again.
TEST(VigilClient, OnlyTheReportsStoredAreDeleted) {
  VigilCollector oneOnly({"--status", "503", "--status-after", "1"});
  ClientProgram program;
  program.crash(nowhereDSN(), oneOnly.caFile(), 1);
  program.crash(nowhereDSN(), oneOnly.caFile(), 2);
  ASSERT_EQ(program.reportFiles().size(), 2u);
  EXPECT_EQ(program.start(oneOnly), "completed 0 reports 1 error 503");
  auto events = oneOnly.storedEvents();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(program.reportFiles().size(), 1u);
  std::string kept = testsupport::readFile(program.reportFiles()[0]);
  Value keptReport = FRJSONCodec::decode(kept.data(), kept.size(), FRJSONDecodeOptionNone);
  std::string keptID = keptReport["report"]["id"].string();
  std::erase(keptID, '-');
  EXPECT_FALSE(events.count(keptID + ".json")) << "the report kept is the one not stored";

  VigilCollector collector;
  EXPECT_EQ(program.start(collector), "completed 1 reports 1 error none");
  events = collector.storedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.begin()->first, keptID + ".json");
  EXPECT_TRUE(program.reportFiles().empty());
}

// A call that threw for its DSN built nothing, so the next call installs the one installation.
TEST(VigilClient, AnInstallThatThrewForItsDsnLeavesNothingBehind) {
  ClientProgram program;
  EXPECT_EQ(runHelperMode(program, "reinstall"),
            "threw: Unrecognized URL scheme in DSN\n"
            "after the throw: none\n"
            "installed: https://k:s@vigil.example.com/13, crash monitoring on\n"
            "after a third call: the same installation\n");
}

// A DSN that comes from outside the program can be tried without an exception: the error comes
// back, nothing is built, and a later call with a usable DSN installs.
TEST(VigilClient, TheAnsweringInstallReturnsTheDsnErrorInsteadOfThrowing) {
  ClientProgram program;
  EXPECT_EQ(runHelperMode(program, "answer"),
            "false, error Vigil: DSN is nil\n"
            "false, error Vigil: Unrecognized URL scheme in DSN\n"
            "after the refusals: none\n"
            "true, error none\n"
            "true, error none\n"
            "installed: https://k:s@vigil.example.com/13\n");
}

// Values left out are not set, and so do not remove what the caller's extra dictionary holds.
TEST(VigilClient, AbsentUserValuesKeepTheCallersExtraMembers) {
  ClientProgram program;
  std::string text = runHelperMode(program, "user");
  Value info = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  EXPECT_EQ(info["vigil_user"], Value::dictionary({{"email", Value("caller@example.com")},
                                                   {"id", Value("caller id")},
                                                   {"plan", Value("gold")},
                                                   {"username", Value("ann")}}))
      << text;
}

// The bundle name becomes one folder under Breadcrumbs, made safe by the rule of the crash
// folder's name: it never leads out of Breadcrumbs nor names Breadcrumbs itself.
TEST(VigilBreadcrumbs, TheFolderIsTheBundleNameMadeSafe) {
  testsupport::ScratchDir dir;
  Value previous = fnd::Bundle::mainBundle().infoDictionary();
  const char* previousCache = getenv("XDG_CACHE_HOME");
  std::string savedCache = previousCache ? previousCache : "";
  setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  struct Case {
    std::string bundleName, folder;
  } cases[] = {
      {"../../Escape", "..-..-Escape"},
      {"..", "Unknown"},
      {"Quave/Beta\nBuild", "Quave-Beta-Build"},
      {"Quave Player 2.1", "Quave Player 2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleName);
    fnd::Bundle::declareMainBundle({c.bundleName, "com.example.test", "test_Vigil", "1", "1"});
    ASSERT_TRUE(Vigil::initializeBreadcrumbs());
    std::string expected = dir.file("cache/Breadcrumbs/" + c.folder + "/breadcrumbjsondata.");
    EXPECT_EQ(std::string(vigilbc_basePath()), expected);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("cache/Breadcrumbs/" + c.folder)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("Escape")));
  if (previousCache)
    setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
  fnd::Bundle::declareMainBundle(
      {previous["CFBundleName"].string(), previous["CFBundleIdentifier"].string(),
       previous["CFBundleExecutable"].string(), previous["CFBundleVersion"].string(),
       previous["CFBundleShortVersionString"].string()});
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

// The completion comes once, after every answer: all stored complete the chain; otherwise the
// list holds exactly the reports whose events were stored, beside the last error, marked so that
// the facade deletes those and keeps the others.
TEST(VigilSink, AnswersOnceWithExactlyTheReportsStored) {
  struct Case {
    std::vector<std::string> flags;
    bool completed;
    int64_t errorCode;  // 0: no error
    size_t stored;
  } cases[] = {
      {{}, true, 0, 2},
      // A refusal is no delivery.
      {{"--status", "403"}, false, 403, 0},
      {{"--status", "503"}, false, 503, 0},
      // One of the two is stored, the other answered 503.
      {{"--status", "503", "--status-after", "1"}, false, 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "200" : c.flags[1] + " after " + std::to_string(c.flags.size()));
    VigilCollector collector(c.flags);
    auto sink = sinkFor(collector);
    Value reports = twoReports();
    auto answer = filter(*sink, reports);
    ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return answer->calls > 0; }, 120));
    fnd::RunLoop::drainPending();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->completed, c.completed);
    EXPECT_EQ(answer->error ? answer->error->code() : 0, c.errorCode);
    EXPECT_EQ(frcrash_isDeliveryError(answer->error), !c.completed);
    auto events = collector.storedEvents();
    ASSERT_EQ(events.size(), c.stored);
    // The list is the reports themselves, those whose events the collector holds.
    ASSERT_EQ(answer->reports.count(), c.stored);
    for (const Value& report : answer->reports.elements()) {
      EXPECT_TRUE(report.isIdenticalTo(reports.at(0)) || report.isIdenticalTo(reports.at(1)));
      std::string id = report["report"]["id"].string();
      std::erase(id, '-');
      EXPECT_TRUE(events.count(id + ".json")) << id;
    }
  }
}

// Arrival times (seconds since 1970) of the requests a collector logged.
std::vector<double> arrivals(const std::string& requestsLog) {
  std::vector<double> times;
  std::string text = testsupport::readFile(requestsLog);
  for (size_t at = text.find(" t="); at != std::string::npos; at = text.find(" t=", at + 1)) {
    times.push_back(std::stod(text.substr(at + 3)));
  }
  return times;
}

// A server that asks for a pause (Retry-After) gets no new request from this process before the
// pause is over; the wait holds no thread: the main queue goes on meanwhile.
TEST(VigilSink, NoNewSendBeforeTheRetryAfterPassed) {
  testsupport::ScratchDir dir;
  std::string requests = dir.file("requests.log");
  VigilCollector collector({"--status", "503", "--retry-after", "3", "--requests-log", requests});
  auto sink = sinkFor(collector);
  auto first = filter(*sink, Value::array({twoReports().at(0)}));
  ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return first->calls > 0; }, 120));
  ASSERT_TRUE(first->error);
  EXPECT_EQ(first->error->code(), 503);
  EXPECT_EQ(first->error->userInfo().get(kVigilRetryAfterKey).doubleValue(), 3.0);

  auto second = filter(*sink, Value::array({twoReports().at(1)}));
  bool mainQueueRan = false;
  fnd::DispatchQueue::main().asyncAfter(0.5, [&] { mainQueueRan = second->calls == 0; });
  ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return second->calls > 0; }, 120));
  EXPECT_TRUE(mainQueueRan) << "the main queue waited for the send";
  std::vector<double> times = arrivals(requests);
  ASSERT_EQ(times.size(), 2u) << testsupport::readFile(requests);
  // The second request came no earlier than the pause the first answer asked for (3 s, counted
  // from that answer, which came after the first request arrived).
  EXPECT_GE(times[1] - times[0], 2.9);
}

bool hasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A DSN whose host is an IPv6 literal: the brackets belong to the URL, not to the name that is
// resolved and watched, so the send is not held for ever.
TEST(VigilSink, SendsToAnIPv6LiteralHost) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  VigilCollector collector({"--host", "::1"});
  ASSERT_NE(collector.dsn().find("@[::1]:"), std::string::npos) << collector.dsn();
  auto sink = sinkFor(collector);
  auto answer = filter(*sink, twoReports());
  ASSERT_TRUE(fnd::RunLoop::runUntil([&] { return answer->calls > 0; }, 60))
      << "the send never left";
  fnd::RunLoop::drainPending();
  EXPECT_EQ(answer->calls, 1);
  EXPECT_TRUE(answer->completed);
  EXPECT_FALSE(answer->error) << answer->error->description();
  EXPECT_EQ(collector.storedEvents().size(), 2u);
}

// A sink given an unusable DSN (or none) answers through its completion, once and at once, with
// the reason; nothing is thrown through the pipeline, which would never hear back.
TEST(VigilSink, AnUnusableDsnCompletesWithAnError) {
  struct Case {
    std::optional<std::string> dsn;
    std::string reason;
  } cases[] = {
      {"ftp://k:s@vigil.example.com/13", "Unrecognized URL scheme in DSN"},
      {"https://k@vigil.example.com/13", "Password component of DSN is missing"},
      {std::nullopt, "DSN is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FRCrashReportSinkVigil sink(c.dsn);
    int calls = 0;
    bool completed = true;
    fnd::OptionalError error;
    Value given;
    EXPECT_NO_THROW(
        sink.filterReports(twoReports(), [&](Value reports, bool ok, fnd::OptionalError e) {
          ++calls;
          completed = ok;
          error = e;
          given = reports;
        }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(completed);
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find(c.reason), std::string::npos)
        << error->localizedDescription();
    EXPECT_EQ(given.count(), 2u) << "the reports are handed back, to be kept";
    EXPECT_FALSE(sink.reachableOperation());
  }
}

// A DSN set on the installation is checked when it is set, with the same reasons as at install.
TEST(VigilInstallation, ADsnIsCheckedWhenSet) {
  FRCrashInstallationVigil installation;
  try {
    installation.setDsn("ftp://k:s@vigil.example.com/13");
    ADD_FAILURE() << "an ftp DSN was taken";
  } catch (const VigilInvalidArgumentException& e) {
    EXPECT_STREQ(e.what(), "Unrecognized URL scheme in DSN");
  }
  EXPECT_FALSE(installation.dsn()) << "the refused DSN is not kept";
  installation.setDsn(" https://k:s@vigil.example.com/13\n");
  EXPECT_EQ(installation.dsn(), "https://k:s@vigil.example.com/13");
  EXPECT_THROW(installation.setDsn("https://vigil.example.com/13"), VigilInvalidArgumentException);
  EXPECT_EQ(installation.dsn(), "https://k:s@vigil.example.com/13") << "the good one stays";
  installation.setDsn(std::nullopt);
  EXPECT_TRUE(installation.validateProperties()) << "none: the required property is missing";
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
