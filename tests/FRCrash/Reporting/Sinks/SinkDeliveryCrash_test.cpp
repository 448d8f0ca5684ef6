// The report sinks over real crash reports: what each HTTP sink posts to the local HTTPS server,
// read back with independent parsers (XML, multipart, gzip, JSON); what they do when the server
// refuses, fails or redirects; the console and e-mail sinks; and the Wren sink's pieces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/FRUserDefaults.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkConsole.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkEMail.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkLaurel.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkStandard.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkWren.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/URLSession.h"
#include "tests/FRCrash/Reporting/Sinks/ReceivedPosts.h"
#include "tests/support/FacadeReports.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

FND_DECLARE_MAIN_BUNDLE("SinkTests", "com.example.SinkTests", "test_FRCrash_Reporting_Sinks_crash",
                        "31", "3.1");

namespace {

using Capture = testsupport::OutputCapture;
using testsupport::ScratchDir;

// The user defaults (the Wren installation identifier) in a folder of the test's own, from the
// start: the identifier is made once per process.
class ConfigFolder : public ::testing::Environment {
 public:
  // Global environments run their SetUp before any test, so every read of the user defaults,
  // including the first one that makes the Wren installation identifier, sees this folder; the
  // last argument 1 replaces any XDG_CONFIG_HOME the caller had.
  void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  // The folder lives as long as the environment, and gtest owns and deletes the environment once
  // it is registered with AddGlobalTestEnvironment.
  ScratchDir dir_;
};
// Registration happens during static initialisation, so it is in place before RUN_ALL_TESTS starts
// the first suite.
ConfigFolder* const g_config =
    static_cast<ConfigFolder*>(::testing::AddGlobalTestEnvironment(new ConfigFolder));

// Two stored reports of real crashes (a fault, then an uncaught C++ exception), read back with
// names, and a server that keeps what it receives. Made by the first test that needs them, so
// that a failure there is that test's failure (a failed suite set-up only skips the tests).
Value g_reports;
// Created by the first SinkTest::SetUp and deleted in TearDownTestSuite; between the two it is
// shared by every SinkTest.
testsupport::HttpsServer* g_server = nullptr;

// Fixture for the tests that deliver reports; WrenSinkParts below is a plain TEST because it needs
// neither the reports nor the server.
class SinkTest : public ::testing::Test {
 protected:
  // Runs once, after the last SinkTest. The `made` flag in SetUp stays true, so the server is not
  // rebuilt afterwards.
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    // `made` is set before the work, so a helper that crashes wrongly is run only once; later
    // tests stop at the two assertions below with their own failure message.
    static bool made = false;
    if (!made) {
      made = true;
      // Static so the stored report files outlast this call and stay for the whole process.
      static ScratchDir dir;
      // The helper crashes once per pair, and the second string comes back as the user tag: the
      // Laurel test expects "one" in the first report's user section, so the order of the pairs is
      // the order of the reports.
      g_reports = testsupport::crashAndReadReports(FACADE_HELPER_PATH, dir.path(),
                                                   {{"segv", "one"}, {"cpp-exception", "two"}});
      g_server = new testsupport::HttpsServer;
    }
    ASSERT_EQ(g_reports.count(), 2u) << "the helper left no reports";
    ASSERT_NE(g_server->port(), 0);
    // Posts kept from earlier tests are dropped, so receivedPosts sees only this test's
    // deliveries, and counts such as "exactly one post" hold.
    testsupport::forgetPosts(*g_server);
  }
  // Runs the main-queue work a finished test left behind, so that it cannot call back during the
  // next test.
  void TearDown() override { fnd::RunLoop::drainPending(); }

  // A fresh copy each time: sinks may change the reports they are given.
  static Value reports() { return g_reports.mutableCopy(); }
  static fnd::URL url(const std::string& path) {
    // The server's path made absolute; the dereference relies on URLWithString accepting the
    // server's own URL.
    return *fnd::URL::URLWithString(g_server->url(path));
  }
};

// What the one callback of a filter run delivered; `calls` lets send check that the filter
// answered exactly once.
struct Outcome {
  Value reports;
  bool completed = false;
  fnd::OptionalError error;
  int calls = 0;
};

// Runs the filter and the main queue until it has called back (sends answer on the main thread).
Outcome send(FRCrashReportFilter& filter, Value reports) {
  Outcome outcome;
  // The callback captures `outcome` by reference and fills it in; the EXPECT inside checks that
  // sinks answer on the main thread.
  filter.filterReports(std::move(reports), [&](Value list, bool completed, fnd::OptionalError e) {
    EXPECT_TRUE(fnd::isMainThread());
    outcome.reports = std::move(list);
    outcome.completed = completed;
    outcome.error = std::move(e);
    outcome.calls++;
  });
  // Spins the run loop until the first callback, with a limit of 60; if the limit is reached, the
  // check fails and send returns the default, not-completed outcome.
  EXPECT_TRUE(fnd::RunLoop::runUntil([&] { return outcome.calls > 0; }, 60));
  // A second draining after the first callback lets any duplicate callback queued behind it run,
  // so the count check below can catch it.
  fnd::RunLoop::drainPending();
  EXPECT_EQ(outcome.calls, 1);
  return outcome;
}

std::string describe(const fnd::OptionalError& error) {
  return error ? error->description() : "no error";
}

// The one part of a post's multipart body.
Value onlyPart(const Value& post) {
  // Any defect from the multipart parser means the body was not well formed; it is printed so the
  // failure shows which defect.
  EXPECT_EQ(post["defects"].count(), 0u) << post["defects"].description();
  EXPECT_EQ(post["parts"].count(), 1u);
  return post["parts"].at(0);
}

std::shared_ptr<FRCrashReportSinkWren> wrenSink(std::optional<fnd::URL> target) {
  // The three paths say where the user ID, name and contact address are read. The list names the
  // sections copied into the description; "user/crash_description" is never set by the tests,
  // which is why the Wren description starts with a blank line.
  auto sink = FRCrashReportSinkWren::sinkWithURL(std::move(target), "user/user_id",
                                                 "user/user_name", "user/contact_email",
                                                 {"user/crash_description", "/system", "/user"});
  // Makes the sink accept the test server's certificate in addition to the system's.
  sink->setAdditionalCABundlePath(g_server->caFile());
  return sink;
}

TEST_F(SinkTest, WrenPostsOneXMLCrashPerReport) {
  Value sent = reports();
  // Texts from the user that would end elements or CDATA sections, and a control character.
  sent.at(0)["user"].set("user_id", "u-17");
  // The name contains markup that would close the element early; it must come back verbatim, so
  // the sink has to escape it or wrap it.
  sent.at(0)["user"].set("user_name", "Ann <b>&amp; 'Bo' \"C\"</username><userid>x");
  sent.at(0)["user"].set("contact_email", Value(std::string("ann@example.org\x01")));
  sent.at(0)["user"].set("note", "ends ]]> here");
  auto sink = wrenSink(url("/wren/crashes"));
  Outcome outcome = send(*sink->defaultCrashReportFilterSet(), sent);
  ASSERT_TRUE(outcome.completed) << describe(outcome.error);
  EXPECT_EQ(outcome.reports.count(), 2u);

  std::vector<Value> posts = testsupport::receivedPosts(*g_server);
  // Both reports travel in a single post, and the XML part holds one crash element per report.
  ASSERT_EQ(posts.size(), 1u);
  Value post = posts[0];
  EXPECT_EQ(post["path"].string(), "/wren/crashes");
  EXPECT_EQ(post["headers"]["user-agent"].string(), "Wren/iOS");
  EXPECT_EQ(post["headers"]["accept-encoding"].string(), "gzip");
  Value part = onlyPart(post);
  EXPECT_EQ(part["name"].string(), "xmlstring");
  EXPECT_TRUE(part["filename"].isNull());
  EXPECT_TRUE(part["content_type"].isNull());
  ASSERT_TRUE(part["xml"].isArray()) << part["xml_error"].description();
  ASSERT_EQ(part["xml"].count(), 2u);

  FRCrashReportFilterAppleFmt sideBySide(FRAppleReportStyleSymbolicatedSideBySide);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Value crash = part["xml"].at(i);
    Value report = sent.at(i);
    EXPECT_EQ(crash["applicationname"].string(), "facade_helper");
    EXPECT_EQ(crash["bundleidentifier"].string(), "com.example.FacadeHelper");
    EXPECT_EQ(crash["systemversion"], report["system"]["system_version"]);
    EXPECT_EQ(crash["platform"], report["system"]["machine"]);
    EXPECT_EQ(crash["senderversion"].string(), "31");
    EXPECT_EQ(crash["version"].string(), "7");
    EXPECT_EQ(crash["uuid"], report["report"]["id"]);
    EXPECT_EQ(crash["log"].string(), sideBySide.toAppleFormat(report));
    // The installation identifier is an upper-case UUID: 8-4-4-4-12 hexadecimal digits.
    EXPECT_TRUE(std::regex_match(crash["installstring"].string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{12}")));
    // The executable is the app, with its build-id; system libraries are not listed.
    ASSERT_EQ(crash["uuids"].count(), 1u) << crash["uuids"].description();
    EXPECT_EQ(crash["uuids"].at(0)["type"].string(), "app");
    EXPECT_EQ(crash["uuids"].at(0)["arch"].string(), "x86_64");
    EXPECT_EQ(crash["uuids"].at(0)["text"].string(),
              FRCrashReportFilterAppleFmt::toCompactUUID(report["binary_images"].at(0)["uuid"]));
  }
  Value first = part["xml"].at(0);
  EXPECT_EQ(first["userid"].string(), "u-17");
  EXPECT_EQ(first["username"].string(), "Ann <b>&amp; 'Bo' \"C\"</username><userid>x");
  EXPECT_EQ(first["contact"].string(), "ann@example.org\xEF\xBF\xBD");
  // No crash description was set: the text starts with the blank line before the next section.
  std::string description = first["description"].string();
  // "\n\n/system:\n" is 2 + 8 + 1 = 11 characters, hence substr(0, 11).
  EXPECT_EQ(description.substr(0, 11), "\n\n/system:\n") << description;
  EXPECT_NE(description.find("\"CFBundleIdentifier\": \"com.example.FacadeHelper\""),
            std::string::npos);
  EXPECT_NE(description.find("\n\n/user:\n"), std::string::npos);
  EXPECT_NE(description.find("\"note\": \"ends ]]> here\""), std::string::npos) << description;
  // The second report has no user ID: an empty element.
  EXPECT_EQ(part["xml"].at(1)["userid"].string(), "");

  // The installation identifier is kept for the next runs.
  EXPECT_EQ(FRUserDefaults::objectForKey("WrenKitAppInstallationUUID").string(),
            first["installstring"].string());
}

TEST_F(SinkTest, HeronPostsToItsAppsAddress) {
  FRCrashReportSinkHeron::setServiceURL(g_server->url(""));
  auto sink = FRCrashReportSinkHeron::sinkWithAppIdentifier("my app/1", "user/user_id",
                                                            std::nullopt, std::nullopt, {});
  sink->setAdditionalCABundlePath(g_server->caFile());
  Outcome outcome = send(*sink->defaultCrashReportFilterSet(), reports());
  ASSERT_TRUE(outcome.completed) << describe(outcome.error);
  std::vector<Value> posts = testsupport::receivedPosts(*g_server);
  ASSERT_EQ(posts.size(), 1u);
  // The identifier is percent-encoded, the slash included ("my app/1" gives "my%20app%2F1"), so it
  // stays a single path segment.
  EXPECT_EQ(posts[0]["path"].string(), "/api/2/apps/my%20app%2F1/crashes");
  Value part = onlyPart(posts[0]);
  EXPECT_EQ(part["name"].string(), "xml");
  EXPECT_EQ(part["filename"].string(), "crash.xml");
  EXPECT_EQ(part["content_type"].string(), "text/xml");
  ASSERT_EQ(part["xml"].count(), 2u) << part["xml_error"].description();
  // Keys that are not set give the absent value; no description keys, the absent value too.
  EXPECT_EQ(part["xml"].at(0)["username"].string(), "(null)");
  EXPECT_EQ(part["xml"].at(0)["description"].string(), "(null)");

  // Without an identifier, or without the service's address, nothing is sent.
  auto nameless = FRCrashReportSinkHeron::sinkWithAppIdentifier(std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt, {});
  // These sinks are used directly, not through a filter set; both must refuse before any
  // connection is made.
  Outcome refused = send(*nameless, reports());
  EXPECT_FALSE(refused.completed);
  EXPECT_EQ(refused.error->domain(), "FRCrashReportSinkHeron");
  EXPECT_EQ(refused.error->localizedDescription(), "appIdentifier was nil");
  FRCrashReportSinkHeron::setServiceURL(std::nullopt);
  auto unconfigured = FRCrashReportSinkHeron::sinkWithAppIdentifier("a", std::nullopt, std::nullopt,
                                                                    std::nullopt, {});
  Outcome nowhere = send(*unconfigured, reports());
  EXPECT_FALSE(nowhere.completed);
  EXPECT_EQ(nowhere.error->localizedDescription(), "url was nil");
  // Still the single post from the first sink: neither refused sink reached the server.
  EXPECT_EQ(testsupport::receivedPosts(*g_server).size(), 1u);
}

TEST_F(SinkTest, StandardPostsTheReportsAsOneJSONDocument) {
  auto sink = FRCrashReportSinkStandard::sinkWithURL(url("/reports"));
  sink->setAdditionalCABundlePath(g_server->caFile());
  Value sent = reports();
  Outcome outcome = send(*sink->defaultCrashReportFilterSet(), sent);
  ASSERT_TRUE(outcome.completed) << describe(outcome.error);
  std::vector<Value> posts = testsupport::receivedPosts(*g_server);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["user-agent"].string(), "FRCrashReporter");
  // This sink sends the JSON uncompressed, unlike the Laurel sink.
  EXPECT_FALSE(posts[0]["gzip"].boolValue());
  Value part = onlyPart(posts[0]);
  EXPECT_EQ(part["name"].string(), "reports");
  EXPECT_EQ(part["filename"].string(), "reports.json");
  EXPECT_EQ(part["content_type"].string(), "application/json");
  // The posted document equals the reports as given: this sink adds nothing.
  EXPECT_EQ(part["json"], sent);
}

TEST_F(SinkTest, LaurelPostsGzipWithTheUsersNameAndEmail) {
  struct Case {
    const char* what;
    std::optional<std::string> name, email;
    Value expectedName, expectedEmail;
  } cases[] = {
      {"name and e-mail", "Ann", "ann@example.org", Value("Ann"), Value("ann@example.org")},
      {"an empty name is unknown, no e-mail is left out", "", std::nullopt, Value("unknown"),
       Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::forgetPosts(*g_server);
    auto sink = FRCrashReportSinkLaurel::sinkWithURL(url("/laurel"), c.name, c.email);
    sink->setAdditionalCABundlePath(g_server->caFile());
    // Immutable reports, one without a user section: the sink works on copies.
    Value sent = reports();
    // Without a user section, the sink must still add the name and e-mail to the second report.
    sent.at(1).remove("user");
    Outcome outcome = send(*sink->defaultCrashReportFilterSet(), sent.copy());
    ASSERT_TRUE(outcome.completed) << describe(outcome.error);
    std::vector<Value> posts = testsupport::receivedPosts(*g_server);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0]["gzip"].boolValue());
    EXPECT_EQ(posts[0]["headers"]["content-encoding"].string(), "gzip");
    Value part = onlyPart(posts[0]);
    EXPECT_EQ(part["name"].string(), "reports");
    ASSERT_EQ(part["json"].count(), 2u);
    for (size_t i = 0; i < 2; i++) {
      Value user = part["json"].at(i)["user"];
      EXPECT_EQ(user["name"], c.expectedName);
      EXPECT_EQ(user["email"], c.expectedEmail);
    }
    EXPECT_EQ(part["json"].at(0)["user"]["tag"].string(), "one") << "the rest of user stays";
    EXPECT_EQ(part["json"].at(0)["crash"], sent.at(0)["crash"]);
  }
}

// A TCP port on 127.0.0.1 that nobody listens on.
int refusedPort() {
  // Binds to port 0 (sin_port is zeroed by the initialiser), so the kernel picks a free port;
  // getsockname reads it back. The socket is closed without listening, so connecting there is
  // refused unless another process takes the port in the meantime.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST_F(SinkTest, EveryHTTPSinkKeepsTheReportsWhenDeliveryFails) {
  struct SinkCase {
    const char* name;
    std::function<std::shared_ptr<FRCrashReportFilter>(fnd::URL)> make;
  } sinks[] = {{"FRCrashReportSinkWren",
                [](fnd::URL u) { return wrenSink(u)->defaultCrashReportFilterSet(); }},
               {"FRCrashReportSinkStandard",
                [](fnd::URL u) {
                  auto s = FRCrashReportSinkStandard::sinkWithURL(u);
                  s->setAdditionalCABundlePath(g_server->caFile());
                  return std::shared_ptr<FRCrashReportFilter>(s);
                }},
               {"FRCrashReportSinkLaurel", [](fnd::URL u) {
                  auto s = FRCrashReportSinkLaurel::sinkWithURL(u, "Ann", std::nullopt);
                  s->setAdditionalCABundlePath(g_server->caFile());
                  return std::shared_ptr<FRCrashReportFilter>(s);
                }}};
  // HTTPS to a port that nobody listens on.
  std::string refused = "https://127.0.0.1:" + std::to_string(refusedPort()) + "/crashes";
  struct FailureCase {
    const char* what;
    std::string url;
    std::string domain;  // empty: the sink's class name
    int64_t code;
    std::string description;  // a part of it
  } failures[] = {
      {"connection refused", refused, fnd::kURLErrorDomain, fnd::URLErrorCannotConnectToHost, ""},
      {"500", g_server->url("/status/500"), "", 500, "\"status\": 500"},
      {"a redirect to a server that would take it",
       g_server->url("/redirect?to=" + g_server->url("/status/200")), "", 0, ""},
      {"plain HTTP", "http://127.0.0.1:" + std::to_string(refusedPort()) + "/crashes",
       fnd::kURLErrorDomain, 0, ""},
  };
  for (const SinkCase& sink : sinks) {
    for (const FailureCase& failure : failures) {
      SCOPED_TRACE(std::string(sink.name) + ", " + failure.what);
      Value sent = reports();
      // A new sink for each pair, so no state is carried from one failure to the next.
      Outcome outcome = send(*sink.make(*fnd::URL::URLWithString(failure.url)), sent);
      EXPECT_FALSE(outcome.completed);
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain(), failure.domain.empty() ? sink.name : failure.domain)
          << describe(outcome.error);
      if (failure.code != 0) {
        EXPECT_EQ(outcome.error->code(), failure.code);
      }
      // An empty `description` is found at position 0, so the cases that leave it empty accept any
      // text.
      EXPECT_NE(outcome.error->localizedDescription().find(failure.description), std::string::npos)
          << describe(outcome.error);
      // Even on failure, both reports come back to the caller, so nothing is lost.
      EXPECT_EQ(outcome.reports.count(), 2u) << "the reports are handed back";
    }
  }
}

TEST_F(SinkTest, ConsoleAndEMail) {
  auto console = FRCrashReportSinkConsole::filter();
  std::string printed;
  {
    // The capture ends with the block, so stdout is restored before the comparison and gtest's own
    // output is not taken in.
    Capture capture(STDOUT_FILENO);
    Outcome outcome = send(*console->defaultCrashReportFilterSet(), reports());
    EXPECT_TRUE(outcome.completed);
    printed = capture.text();
  }
  FRCrashReportFilterAppleFmt symbolicated(FRAppleReportStyleSymbolicated);
  // Each report is printed as "Report N:", a newline, its symbolicated Apple-format text and
  // another newline, numbered from 1.
  EXPECT_EQ(printed, "Report 1:\n" + symbolicated.toAppleFormat(g_reports.at(0)) + "\nReport 2:\n" +
                         symbolicated.toAppleFormat(g_reports.at(1)) + "\n");

  auto mail = FRCrashReportSinkEMail::sinkWithRecipients({"dev@example.org"}, "Crash", std::nullopt,
                                                         "crash-%d.json.gz");
  for (bool apple : {false, true}) {
    SCOPED_TRACE(apple ? "Apple format" : "JSON");
    Capture capture(STDERR_FILENO);
    Outcome outcome = send(
        apple ? *mail->defaultCrashReportFilterSetAppleFmt() : *mail->defaultCrashReportFilterSet(),
        reports());
    std::string log = capture.text();
    // Sending mail fails on this platform with the error below, after each report has been written
    // to stderr.
    EXPECT_FALSE(outcome.completed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "FRCrashReportSinkEMail");
    EXPECT_EQ(outcome.error->localizedDescription(), "Cannot send mail on this platform");
    EXPECT_EQ(outcome.reports.count(), 2u);
    // Each report in the log, readable.
    std::string first = apple ? FRCrashReportFilterAppleFmt(2).toAppleFormat(g_reports.at(0))
                              : "\"id\": \"" + g_reports.at(0)["report"]["id"].string() + "\"";
    EXPECT_NE(log.find("] Report\n"), std::string::npos) << log.substr(0, 300);
    EXPECT_NE(log.find(first), std::string::npos);
  }
}

TEST(WrenSinkParts, ImagesArchitecturesEscapesAndDescriptions) {
  // A sink without an address: these methods work on the report alone and need no server.
  auto sink = FRCrashReportSinkWren::sinkWithURL(std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, {});
  // The default type and subtype give "x86_64", as the table below shows.
  auto image = [](const char* path, Value uuid, int type = 0x1000007, int subtype = 3) {
    return Value::dictionary(
        {{"name", path}, {"uuid", uuid}, {"cpu_type", type}, {"cpu_subtype", subtype}});
  };
  auto report = [](const char* executable, Value images) {
    return Value::dictionary(
        {{"system", Value::dictionary({{"CFBundleExecutablePath", executable}})},
         {"binary_images", images}});
  };
  Value images = Value::array(
      {image("/opt/quave/bin/./Quave", Value("66E376C2-E50A-C219-1FC2-C1AB174CAB23")),
       image("/opt/quave/lib/libplayer.so", Value(), 12, 11),
       image("/opt/quave-other/lib/libx.so", Value("11111111-2222-3333-4444-555555555555")),
       image("/lib/x86_64-linux-gnu/libc.so.6", Value("93AC61EC-5A8E-B139-6F9F-BD350E3169A5")),
       image("linux-vdso.so.1", Value("1699E7E8-4626-270F-E7C1-A19EB0960EB1"))});
  EXPECT_EQ(sink->uuidsFromReport(report("/opt/quave/bin/Quave", images)),
            "<uuid type=\"app\" arch=\"x86_64\">66e376c2e50ac2191fc2c1ab174cab23</uuid>"
            "<uuid type=\"framework\" arch=\"armv7s\">?\?\?</uuid>");
  // A program in /usr/bin: the system's libraries beside it are not the program's.
  Value system = Value::array({image("/usr/bin/quave", Value("AA")),
                               image("/usr/lib/x86_64-linux-gnu/libm.so.6", Value("BB"))});
  EXPECT_EQ(sink->uuidsFromReport(report("/usr/bin/quave", system)),
            "<uuid type=\"app\" arch=\"x86_64\">aa</uuid>");
  // A report without images or a system section gives an empty list.
  EXPECT_EQ(sink->uuidsFromReport(Value::dictionary()), "");

  struct Arch {
    int type, subtype;
    const char* name;
  } arches[] = {{7, 0, "i386"},
                {12, 6, "armv6"},
                {12, 9, "armv7"},
                {12, 11, "armv7s"},
                {12, 1, "arm-unknown"},
                {18, 0, "powerpc"},
                {0x1000007, 3, "x86_64"},
                {0x100000C, 0, "arm64"},
                {0x100000C, 13, "arm64"},
                {0x100000C, 2, "arm64-unknown"},
                {99, 0, "???"}};
  for (const Arch& a : arches) {
    EXPECT_EQ(FRCrashReportSinkWren::wrenArchFromCpuType(a.type, a.subtype), a.name);
  }
  // Each "]]>" becomes "]]]]><![CDATA[>": the "]]" stays in one section, and ">" opens the next
  // one.
  EXPECT_EQ(FRCrashReportSinkWren::cdataEscaped("a]]>b]]>"), "a]]]]><![CDATA[>b]]]]><![CDATA[>");
  // A "]]" not followed by ">" is left unchanged.
  EXPECT_EQ(FRCrashReportSinkWren::cdataEscaped("no end here ]]"), "no end here ]]");

  Value source = Value::dictionary({{"system", Value::dictionary({{"b", 2}, {"a", 1}})},
                                    {"user", Value::dictionary({{"note", "hi"}, {"n", 3}})}});
  // Sections are joined by a blank line; a leading-slash path prints its dictionary as JSON with
  // sorted keys and four-space indents. "user/missing" gives nothing, and neither does "user/n",
  // whose value is a number.
  EXPECT_EQ(sink->descriptionForReport(source, {"user/note", "/system", "user/missing", "user/n"}),
            "user/note:\nhi\n\n/system:\n{\n    \"a\": 1,\n    \"b\": 2\n}");
  // When the first path is missing, its blank-line separator still comes first; this is the same
  // leading "\n\n" the Wren test sees.
  EXPECT_EQ(sink->descriptionForReport(source, {"user/missing", "user/note"}),
            "\n\nuser/note:\nhi");
}

}  // namespace
