// The DSN's validation, the request built for one event, and what the local collector makes of
// it over real HTTPS.
#include "Vigil/VigilRequest.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "FRCrash/Reporting/FRGZip.h"
#include "tests/support/VigilCollector.h"

using fnd::Value;
using testsupport::kVigilKey;
using testsupport::kVigilSecret;

namespace {

const std::string kGoodDSN =
    std::string("https://") + kVigilKey + ":" + kVigilSecret + "@vigil.example.com/13";

Value sampleEvent() {
  return Value::dictionary({{"event_id", Value("0A1B2C3D4E5F60718293A4B5C6D7E8F9")},
                            {"timestamp", Value("2024-05-06T07:08:09Z")},
                            {"platform", Value("native")},
                            {"level", Value("fatal")},
                            {"extra", Value::dictionary({{"text", Value("grüße\n\"quoted\"")}})}});
}

std::string thrownReason(const std::optional<std::string>& dsn) {
  try {
    VigilRequest::cleanupDSN(dsn);
  } catch (const VigilInvalidArgumentException& e) {
    return e.what();
  }
  return "";
}

TEST(VigilDSN, GoodDSNsAreReturnedTrimmed) {
  struct Case {
    std::string dsn, expected;
  } cases[] = {
      {kGoodDSN, kGoodDSN},
      {"   " + kGoodDSN + "\n", kGoodDSN},
      {"\t\r\n" + kGoodDSN + " \r\n", kGoodDSN},
      {"https://k:s@127.0.0.1:8443/13", "https://k:s@127.0.0.1:8443/13"},
      {"https://k:s@host/13/extra/", "https://k:s@host/13/extra/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrownReason(c.dsn), "") << c.dsn;
    EXPECT_EQ(VigilRequest::cleanupDSN(c.dsn), c.expected);
  }
}

TEST(VigilDSN, BadDSNsRaiseTheirReason) {
  struct Case {
    std::optional<std::string> dsn;
    std::string reason;
  } cases[] = {
      {std::nullopt, "DSN is nil"},
      {"", "URL scheme of DSN is missing"},
      {"   \n", "URL scheme of DSN is missing"},
      {"k:s@host/13", "Unrecognized URL scheme in DSN"},  // "k" reads as a scheme
      {"//k:s@host/13", "URL scheme of DSN is missing"},
      {"vigil.example.com/13", "URL scheme of DSN is missing"},
      {"ftp://k:s@host/13", "Unrecognized URL scheme in DSN"},
      {"HTTPS://k:s@host/13", "Unrecognized URL scheme in DSN"},
      {"http://k:s@host/13", "URL scheme of DSN must be https: the request carries the secret key"},
      {"https://k:s@/13", "Host component of DSN is missing"},
      {"https:///13", "Host component of DSN is missing"},
      {"https:k:s@host/13", "Host component of DSN is missing"},
      {"https://host/13", "User component of DSN is missing"},
      {"https://:s@host/13", "User component of DSN is missing"},
      {"https://k@host/13", "Password component of DSN is missing"},
      {"https://k:@host/13", "Password component of DSN is missing"},
      {"https://k:s@host", "Project ID path component of DSN is missing"},
      {"https://k:s@host/", "Project ID path component of DSN is missing"},
      {"https://k:s@host//?13", "Project ID path component of DSN is missing"},
      {"https://k:s@host:port/13", "DSN is not a valid URL"},
      {"https://k:s@ho st/13", "DSN is not a valid URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownReason(c.dsn), c.reason) << c.dsn.value_or("(nil)");
}

TEST(VigilRequest, ARequestNeedsAnEventAndAUsableDSN) {
  EXPECT_THROW(VigilRequest::requestWithDSN(kGoodDSN, Value()), VigilInvalidArgumentException);
  EXPECT_THROW(VigilRequest::requestWithDSN("http://k:s@host/13", sampleEvent()),
               VigilInvalidArgumentException);
}

TEST(VigilRequest, PostsGzippedPrettyJSONToTheStoreEndpointWithHeadersInOrder) {
  int64_t before = std::time(nullptr);
  auto request = VigilRequest::requestWithDSN(" " + kGoodDSN + "\n", sampleEvent());
  int64_t after = std::time(nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url().absoluteString(), "https://vigil.example.com/api/13/store/");
  const fnd::URLRequest& r = request->request();
  EXPECT_EQ(r.url(), request->url());
  EXPECT_EQ(r.HTTPMethod(), "POST");
  EXPECT_EQ(r.cachePolicy(), fnd::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_EQ(r.timeoutInterval(), 15.0);

  const fnd::HTTPHeaderFields& headers = r.allHTTPHeaderFields();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0],
            std::make_pair(std::string("Content-Type"), std::string("application/json")));
  EXPECT_EQ(headers[1].first, "X-Vigil-Auth");
  EXPECT_EQ(headers[2], std::make_pair(std::string("User-Agent"), std::string("FRCrashReporter")));
  EXPECT_EQ(headers[3], std::make_pair(std::string("Content-Encoding"), std::string("gzip")));

  // One blank, four commas, the pairs in order, the time taken while the request was built.
  std::smatch m;
  const std::string& auth = headers[1].second;
  ASSERT_TRUE(std::regex_match(auth, m,
                               std::regex("Vigil vigil_version=7,vigil_client=vigil-objc/1\\.1\\.0,"
                                          "vigil_timestamp=(-?[0-9]+),vigil_key=([^,]*),"
                                          "vigil_secret=([^,]*)")))
      << auth;
  EXPECT_EQ(std::count(auth.begin(), auth.end(), ' '), 1);
  EXPECT_EQ(std::count(auth.begin(), auth.end(), ','), 4);
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_EQ(m[2], kVigilKey);
  EXPECT_EQ(m[3], kVigilSecret);

  ASSERT_TRUE(r.HTTPBody());
  auto json = gunzippedWithError(*r.HTTPBody(), nullptr);
  ASSERT_TRUE(json);
  std::string text(json->begin(), json->end());
  EXPECT_NE(text.find("\n    \"event_id\": \"0A1B2C3D4E5F60718293A4B5C6D7E8F9\",\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(FRJSONCodec::decode(*json, FRJSONDecodeOptionNone), sampleEvent());
}

TEST(VigilRequest, AnExplicitPortAndAPercentEscapedKeyReachTheRequest) {
  auto request =
      VigilRequest::requestWithDSN("https://pub%2Bkey:s%40cret@127.0.0.1:8443/42/", sampleEvent());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url().absoluteString(), "https://127.0.0.1:8443/api/42/store/");
  std::string auth = *request->request().valueForHTTPHeaderField("X-Vigil-Auth");
  EXPECT_NE(auth.find(",vigil_key=pub+key,vigil_secret=s@cret"), std::string::npos) << auth;
}

// ---------------------------------------------------------------------------------------------
// Against the collector

TEST(VigilCollector, StoresTheEventAndAnswersDelivered) {
  testsupport::VigilCollector collector;
  auto request = VigilRequest::requestWithDSN(collector.dsn(), sampleEvent());
  ASSERT_TRUE(request);
  testsupport::SendOutcome outcome = testsupport::sendAndWait(*request, collector.session());
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.completions, 1);
  auto stored = collector.storedEvents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "0A1B2C3D4E5F60718293A4B5C6D7E8F9.json");
  EXPECT_EQ(stored.begin()->second, sampleEvent());
}

// A refusal is no delivery: the error says what the server answered, and why.
TEST(VigilCollector, AWrongKeyIsAnErrorThatSaysWhyAndNothingIsStored) {
  testsupport::VigilCollector collector;
  auto request = VigilRequest::requestWithDSN(collector.dsn("ffffffffffffffffffffffffffffffff"),
                                              sampleEvent());
  ASSERT_TRUE(request);
  testsupport::SendOutcome outcome = testsupport::sendAndWait(*request, collector.session());
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 403);
  EXPECT_EQ(outcome.error->localizedDescription(),
            "The Vigil server at 127.0.0.1 answered 403 Forbidden (wrong vigil_key for this "
            "project): the event was not stored.");
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_TRUE(collector.storedEvents().empty());

  testsupport::RawAnswer answer = testsupport::sendRaw(request->request(), collector.session());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.reason, "wrong vigil_key for this project");
}

// Requests changed by hand after they were built, and the collector's answer to each.
TEST(VigilCollector, RefusesBadHeadersStaleTimestampsAndBadBodiesWithAReason) {
  testsupport::VigilCollector collector;
  auto session = collector.session();
  auto request = VigilRequest::requestWithDSN(collector.dsn(), sampleEvent());
  ASSERT_TRUE(request);
  int32_t now = int32_t(std::time(nullptr));
  auto withAuth = [&](const std::string& auth) {
    fnd::URLRequest r = request->request();
    r.setValue(auth, "X-Vigil-Auth");
    return r;
  };
  auto withBody = [&](const Value& event) {
    fnd::URLRequest r = request->request();
    Value json = FRJSONCodec::encode(event, FRJSONEncodeOptionNone);
    r.setHTTPBody(gzippedWithCompressionLevel(json.bytes(), -1, nullptr));
    return r;
  };
  Value noID = sampleEvent().mutableCopy();
  noID.remove("event_id");
  Value badFrames = sampleEvent().mutableCopy();
  badFrames.set("threads", Value::array({Value::dictionary(
                               {{"stacktrace", Value::dictionary({{"frames", Value("x")}})}})}));
  fnd::URLRequest plainBody = request->request();
  plainBody.setHTTPBody(FRJSONCodec::encode(sampleEvent(), FRJSONEncodeOptionNone).bytes());

  struct Case {
    std::string name;
    fnd::URLRequest request;
    int status;
    std::string reasonStart;
  } cases[] = {
      {"fresh timestamp", withAuth(VigilRequest::authHeader(kVigilKey, kVigilSecret, now - 200)),
       200, ""},
      {"stale timestamp", withAuth(VigilRequest::authHeader(kVigilKey, kVigilSecret, now - 3600)),
       401, "vigil_timestamp is -3"},  // about an hour behind, however slow the run
      {"future timestamp", withAuth(VigilRequest::authHeader(kVigilKey, kVigilSecret, now + 3600)),
       401, "vigil_timestamp is 3"},  // about an hour ahead
      {"wrong secret",
       withAuth(VigilRequest::authHeader(kVigilKey, "00000000000000000000000000000000", now)), 403,
       "wrong vigil_secret"},
      {"blank after a comma",
       withAuth("Vigil vigil_version=7, vigil_client=vigil-objc/1.1.0,vigil_timestamp=1,"
                "vigil_key=a,vigil_secret=b"),
       400, "X-Vigil-Auth must be"},
      {"pairs out of order",
       withAuth("Vigil vigil_client=vigil-objc/1.1.0,vigil_version=7,vigil_timestamp=1,"
                "vigil_key=a,vigil_secret=b"),
       400, "X-Vigil-Auth pairs must be"},
      {"old version",
       withAuth("Vigil vigil_version=6,vigil_client=vigil-objc/1.1.0,vigil_timestamp=" +
                std::to_string(now) + ",vigil_key=" + kVigilKey + ",vigil_secret=" + kVigilSecret),
       400, "unsupported vigil_version"},
      {"no header",
       [&] {
         fnd::URLRequest r = request->request();
         r.setValue(std::nullopt, "X-Vigil-Auth");
         return r;
       }(),
       401, "missing X-Vigil-Auth"},
      {"body not gzipped", plainBody, 400, "body is not gzip"},
      {"event without id", withBody(noID), 400, "event event_id"},
      {"frames not an array", withBody(badFrames), 400, "event threads[0].stacktrace.frames"},
  };
  for (const Case& c : cases) {
    testsupport::RawAnswer answer = testsupport::sendRaw(c.request, session);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.reason;
    EXPECT_EQ(answer.reason.rfind(c.reasonStart, 0), 0u) << c.name << ": " << answer.reason;
  }
}

// Only a stored event is "delivered": every other answer is an error of its status, and a
// connection dropped without an answer a URL error.
TEST(VigilCollector, EveryAnswerButAStoreIsAnErrorWithTheServersWord) {
  struct Case {
    std::vector<std::string> flags;
    std::string domain;
    int64_t code;
    std::string description;
  } cases[] = {
      {{"--status", "500"},
       kVigilSendErrorDomain,
       500,
       "answered 500 Internal Server Error (told to answer 500): the event was not stored."},
      {{"--status", "503", "--retry-after", "7"},
       kVigilSendErrorDomain,
       503,
       "answered 503 Service Unavailable (told to answer 503): the event was not stored. It "
       "asked for no new send for 7 s."},
      {{"--status", "302"},
       kVigilSendErrorDomain,
       302,
       "answered 302 Found, a redirect to (no address), which was not followed"},
      {{"--status", "413"},
       kVigilSendErrorDomain,
       413,
       "refused the event: 413 Content Too Large (told to answer 413)."},
      {{"--drop"}, fnd::kURLErrorDomain, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0] + (c.flags.size() > 1 ? " " + c.flags[1] : ""));
    testsupport::VigilCollector collector(c.flags);
    auto request = VigilRequest::requestWithDSN(collector.dsn(), sampleEvent());
    ASSERT_TRUE(request);
    testsupport::SendOutcome outcome = testsupport::sendAndWait(*request, collector.session());
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.completions, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), c.domain);
    if (c.code > 0) {
      EXPECT_EQ(outcome.error->code(), c.code);
      EXPECT_NE(outcome.error->localizedDescription().find(c.description), std::string::npos)
          << outcome.error->localizedDescription();
    }
    EXPECT_TRUE(collector.storedEvents().empty());
  }
}

}  // namespace
