// The version feed: parsing (what is accepted and what is rejected with which message) and
// loading over real HTTPS from the local test server.
#include "installer/VELFeedLoader.h"

#include <gtest/gtest.h>

#include "installer/VELErrors.h"
#include "platform/foundation/Dispatch.h"
#include "tests/installer/InstallerTestSupport.h"

using namespace vel;

namespace {

// Turns the JSON text into bytes for the feed parser (no terminating zero is included). When the
// parser returns null it has filled error, which the failure cases rely on.
std::shared_ptr<VELFeedData> parse(const std::string& json, fnd::OptionalError* error) {
  return VELFeedLoader::feedDataFromData(fnd::Bytes(json.begin(), json.end()), error);
}

// Everything the completion saw. calls counts every invocation, so a late second call shows up as
// 2, while called only lets load() stop pumping at the first one. onMainThread, feed and error
// hold the values of the last call.
struct LoadResult {
  bool called = false;
  int calls = 0;
  bool onMainThread = false;
  std::shared_ptr<VELFeedData> feed;
  fnd::OptionalError error;
};

// Starts a load, then runs the main queue on this thread until the completion has run, plus a
// short extra turn. r is captured by reference and only read after both turns, so the returned
// copy holds everything that arrived in that time.
LoadResult load(const std::string& url) {
  LoadResult r;
  VELFeedLoader::loadFeedFromURL(
      fnd::URL::URLWithString(url),
      [&r](std::shared_ptr<VELFeedData> feed, const fnd::OptionalError& e) {
        r.calls++;
        r.called = true;
        r.onMainThread = fnd::isMainThread();
        r.feed = feed;
        r.error = e;
      });
  itest::runMainQueueUntil([&] { return r.called; });
  // Anything late (a second call) would arrive in this short extra turn.
  itest::runMainQueueUntil([] { return false; }, 0.2);
  return r;
}

}  // namespace

// A feed with only the three required keys parses. The optional switches read as off, and version
// stays an empty optional rather than an empty string.
TEST(VELFeedDataParse, MinimalFeedLeavesSwitchesOffAndVersionUnset) {
  fnd::OptionalError error;
  auto feed = parse(R"({"product":"Quave","bundleId":"com.example.Quave",
                        "pkgUrl":"https://h/Quave.pkg"})",
                    &error);
  // gtest only builds the streamed message when the assertion fails, that is when the parser
  // returned null and has set error, so error is only dereferenced in that case.
  ASSERT_TRUE(feed) << error->description();
  EXPECT_EQ(feed->product(), "Quave");
  EXPECT_EQ(feed->bundleId(), "com.example.Quave");
  EXPECT_EQ(feed->pkgUrl(), "https://h/Quave.pkg");
  EXPECT_FALSE(feed->version().has_value());
  EXPECT_FALSE(feed->autoLaunch());
  EXPECT_FALSE(feed->displayVersion());
}

// The numbers 1 and 0 count the same as true and false. The shared base also carries the unknown
// key "extra", holding an array and an object, and parsing must not fail on it. The same error
// object is reused, because only the returned feeds are checked here.
TEST(VELFeedDataParse, NumbersOneAndZeroAreBooleansAndUnknownKeysAreIgnored) {
  const std::string base = R"("product":"Q","bundleId":"b","pkgUrl":"https://h/p","extra":[1,{}])";
  fnd::OptionalError error;
  auto on = parse("{" + base + R"(,"autoLaunch":1,"displayVersion":true})", &error);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->autoLaunch());
  EXPECT_TRUE(on->displayVersion());
  auto off = parse("{" + base + R"(,"autoLaunch":0,"displayVersion":false})", &error);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->autoLaunch());
  EXPECT_FALSE(off->displayVersion());
}

// Each body must yield null plus an error in the installer domain. The description must contain
// the expected fragment. Only 0 and 1 are accepted as numbers for the switches, so 2 and 1.0 are
// rejected, and so are null and the string "true". version must be a string, so 2.1 is rejected. A
// bare 42 is valid JSON but not an object; its fragment "not" is met by either "is not valid JSON"
// or "is not a JSON object".
TEST(VELFeedDataParse, UnusableFeedsFailWithAnErrorThatSaysWhy) {
  const std::string ok = R"("product":"Q","bundleId":"b","pkgUrl":"https://h/p")";
  struct Case {
    std::string body;
    std::string expected;  // part of the error's description
  } cases[] = {
      {"", "is not valid JSON"},
      {"<html>Not Found</html>", "is not valid JSON"},
      {"[1,2]", "is not a JSON object"},
      {"42", "not"},
      {R"({"bundleId":"b","pkgUrl":"https://h/p"})", "lacks the key \"product\""},
      {R"({"product":"Q","pkgUrl":"https://h/p"})", "lacks the key \"bundleId\""},
      {R"({"product":"Q","bundleId":"b"})", "lacks the key \"pkgUrl\""},
      {"{" + ok + R"(,"autoLaunch":null})", "\"autoLaunch\" of the wrong type"},
      {"{" + ok + R"(,"autoLaunch":"true"})", "\"autoLaunch\" of the wrong type"},
      {"{" + ok + R"(,"displayVersion":2})", "\"displayVersion\" of the wrong type"},
      {"{" + ok + R"(,"displayVersion":1.0})", "\"displayVersion\" of the wrong type"},
      {R"({"product":7,"bundleId":"b","pkgUrl":"https://h/p"})", "\"product\" of the wrong type"},
      {"{" + ok + R"(,"version":2.1})", "\"version\" of the wrong type"},
      {R"({"product":"Q","bundleId":"b","pkgUrl":null})", "\"pkgUrl\" of the wrong type"},
  };
  // Every case gets a fresh error, so an error left over from an earlier case cannot satisfy
  // has_value.
  for (const auto& c : cases) {
    fnd::OptionalError error;
    auto feed = parse(c.body, &error);
    EXPECT_FALSE(feed) << c.body;
    ASSERT_TRUE(error.has_value()) << c.body;
    EXPECT_EQ(error->domain(), kVELInstallerErrorDomain);
    EXPECT_NE(error->localizedDescription().find(c.expected), std::string::npos)
        << c.body << " -> " << error->localizedDescription();
  }
}

// The server is shared by the whole process, and files written to it stay between tests. That is
// why each test writes under its own file names and counts hits relative to a value read at its
// start.
class VELFeedLoaderTest : public ::testing::Test {
 protected:
  itest::TestServer& server = itest::TestServer::shared();
};

// The "cacheable/" prefix serves the same file with caching allowed. Each of the two loads must
// call back exactly once, on the main thread, with version "2.1" and autoLaunch taken from
// feedJSON. The hit count must then rise by exactly 2, so neither load was answered from a cache.
TEST_F(VELFeedLoaderTest, LoadsTheFeedOnTheMainQueueAndNeverFromACache) {
  server.writeFile("feeds/a.json", itest::feedJSON("https://127.0.0.1/p.pkg", true, true));
  int before = server.hits("cacheable/feeds/a.json");
  // The server allows caching for an hour; both loads must still reach it.
  for (int i = 0; i < 2; ++i) {
    LoadResult r = load(server.url("cacheable/feeds/a.json"));
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(r.onMainThread);
    ASSERT_TRUE(r.feed) << r.error->description();
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.feed->version(), "2.1");
    EXPECT_TRUE(r.feed->autoLaunch());
  }
  EXPECT_EQ(server.hits("cacheable/feeds/a.json"), before + 2);
}

TEST_F(VELFeedLoaderTest, FailuresArriveOnceOnTheMainQueueWithAnError) {
  // Cut off before its closing brace, so the body is not valid JSON.
  server.writeFile("feeds/broken.json", "{\"product\": \"Quave\"");
  // A feed padded far beyond anything a feed needs: only the first megabyte is ever read.
  server.writeFile("feeds/huge.json", itest::feedJSON("https://127.0.0.1/p.pkg", false, false) +
                                          std::string(3 * 1024 * 1024, ' '));
  // The domain tells the two kinds of failure apart. Errors the loader makes itself from the
  // server's answer (HTTP status, bad JSON) are in the installer domain; errors from the transport
  // (no connection, insecure redirect, size limit) are in the URL domain. The huge feed is valid
  // JSON, because trailing spaces are allowed, so only the 1 MB limit rejects it. The "nolength/"
  // variant checks that the limit also holds when the server gives no length up front. The
  // redirect's to= is the percent-encoded plain-HTTP address of feeds/a.json on the same port.
  struct Case {
    std::string url;
    std::string domain;
    std::string expected;
  } cases[] = {
      // A JSON body with a 500 answer is still a failure, not a feed.
      {server.url("status/500"), kVELInstallerErrorDomain, "HTTP status 500"},
      {server.url("feeds/missing.json"), kVELInstallerErrorDomain, "HTTP status 404"},
      {server.url("feeds/broken.json"), kVELInstallerErrorDomain, "is not valid JSON"},
      // Nothing listens on port 1: a transport failure, told as a sentence.
      {"https://127.0.0.1:1/feed.json", fnd::kURLErrorDomain,
       "The version feed could not be loaded. No connection could be made to the server at "
       "127.0.0.1."},
      {server.url("redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                  "%2Ffeeds%2Fa.json"),
       fnd::kURLErrorDomain,
       "The version feed could not be loaded. The server at 127.0.0.1 redirected to the "
       "insecure address http://127.0.0.1:"},
      {server.url("feeds/huge.json"), fnd::kURLErrorDomain,
       "The version feed could not be loaded. The server at 127.0.0.1 sent more than 1 MB"},
      {server.url("nolength/feeds/huge.json"), fnd::kURLErrorDomain,
       "The version feed could not be loaded. The server at 127.0.0.1 sent more than 1 MB"},
  };
  // Whatever the failure, there is exactly one call, on the main thread, with no feed and with an
  // error whose domain and text match the case.
  for (const auto& c : cases) {
    LoadResult r = load(c.url);
    EXPECT_EQ(r.calls, 1) << c.url;
    EXPECT_TRUE(r.onMainThread);
    EXPECT_FALSE(r.feed) << c.url;
    ASSERT_TRUE(r.error) << c.url;
    EXPECT_EQ(r.error->domain(), c.domain) << c.url;
    EXPECT_NE(r.error->localizedDescription().find(c.expected), std::string::npos)
        << r.error->localizedDescription();
  }
}

// With no URL the loader never calls back, not even with an error. The queue is pumped for 0.2 s
// so that a completion queued on it would have been run before the check.
TEST_F(VELFeedLoaderTest, WithoutAURLTheCompletionIsNeverCalled) {
  bool called = false;
  VELFeedLoader::loadFeedFromURL(std::nullopt, [&](auto, auto) { called = true; });
  itest::runMainQueueUntil([] { return false; }, 0.2);
  EXPECT_FALSE(called);
}
