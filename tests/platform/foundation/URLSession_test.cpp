// URL sessions against a real HTTPS server on 127.0.0.1 with a certificate made for the run.
#include "platform/foundation/URLSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "tests/support/Files.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/ScratchDir.h"

using namespace fnd;
using testsupport::HttpsServer;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Created in SetUpTestSuite and deleted in TearDownTestSuite; the helpers below dereference it
// without a check, so they may only run while the suite is set up.
HttpsServer* gServer = nullptr;
// SetUpTestSuite also exports it as TMPDIR, so leftovers() can count the staged files in it.
std::string gTmp;  // this run's temporary directory (where downloads are staged)

// The same seed always gives the same bytes, so the served package is identical across runs.
// char(gen()) keeps only the low 8 bits of each 32-bit draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// Adds the server's CA as an extra bundle on top of the defaults. Without it the TLS handshake
// fails with URLErrorServerCertificateUntrusted, as the first failure case shows.
URLSessionConfiguration trusted() {
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  config.setAdditionalCABundlePath(gServer->caFile());
  return config;
}

// The optional from URLWithString is dereferenced unchecked. path must begin with "/", because
// gServer->url appends it straight after the port number.
URL url(const std::string& path) {
  return *URL::URLWithString(gServer->url(path));
}

// Waits for a condition set from other threads.
class Latch {
 public:
  // done_ is set under the mutex before notifying, so a waiter that has not started waiting yet
  // still sees it through the predicate.
  void signal() {
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
  }
  // Returns false after the timeout (20 s by default). done_ is never reset, so each Latch serves
  // one event only.
  bool wait(double seconds = 20) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The outcome of a data task's completion handler, copied out so the test thread can check it
// after the latch opens.
struct DataResult {
  std::optional<Bytes> data;
  URLResponsePtr response;
  OptionalError error;
  // True when the completion handler ran on the session's delegate queue.
  bool onDelegateQueue = false;
};

// Starts the task and blocks the test thread until its completion handler signals. The handler
// writes result under the latch's ordering, so reading it after wait() sees the handler's values.
DataResult fetch(const std::shared_ptr<URLSession>& session, const URLRequest& request) {
  DataResult result;
  Latch latch;
  // The queue is fetched once, here, so the handler compares itself against the session's delegate
  // queue rather than looking it up from inside the callback.
  auto queue = session->delegateQueue();
  session
      ->dataTaskWithRequest(
          request,
          [&](std::optional<Bytes> data, URLResponsePtr response, OptionalError error) {
            result = {std::move(data), response, error, queue->isCurrent()};
            latch.signal();
          })
      ->resume();
  // EXPECT rather than ASSERT, so a timeout still returns: the result is then empty, with no data,
  // a null response and no error.
  EXPECT_TRUE(latch.wait());
  return result;
}

// Makes a fresh session for each call. It is invalidated once the answer has arrived so that it is
// released, while finishTasksAndInvalidate still lets any pending work end.
DataResult fetch(const URLSessionConfiguration& config, const std::string& path) {
  auto session = URLSession::sessionWithConfiguration(config);
  auto result = fetch(session, URLRequest(url(path)));
  session->finishTasksAndInvalidate();
  return result;
}

// Asks the server's /hits endpoint how many requests reached path, and parses the body as an
// integer. Returns -1 when no body came back.
int hits(const std::string& path) {
  auto result = fetch(trusted(), "/hits" + path);
  return result.data ? std::stoi(std::string(result.data->begin(), result.data->end())) : -1;
}

std::string text(const std::optional<Bytes>& data) {
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

// A delegate that records every call, in order, as text.
class Recorder : public URLSessionDelegate {
 public:
  // With a non-empty keepPath the finished download is moved there during the delegate call.
  // Otherwise the file is left for the session to remove.
  explicit Recorder(std::string keepPath = "") : keepPath_(std::move(keepPath)) {}

  // Recorded as "invalid <code>", or "invalid none" when there is no error. The latch is signalled
  // after recording, so events() read after wait() includes this entry.
  void URLSessionDidBecomeInvalidWithError(URLSession& session,
                                           const OptionalError& error) override {
    add("invalid " + code(error), session);
    invalid.signal();
  }
  // Signalled after add(), so a test that waits on completed then reads events() sees "complete …"
  // as the last entry so far.
  void URLSessionTaskDidCompleteWithError(URLSession& session, URLSessionTask& task,
                                          const OptionalError& error) override {
    add("complete " + code(error), session);
    completed.signal();
  }
  // Runs with m held, including the one-shot firstProgress hook. Each report is kept with its
  // three numbers as passed, so tests can check that the running totals add up.
  void URLSessionDownloadTaskDidWriteData(URLSession& session, URLSessionDownloadTask& task,
                                          int64_t bytesWritten, int64_t totalBytesWritten,
                                          int64_t totalBytesExpectedToWrite) override {
    std::lock_guard<std::mutex> l(m);
    progress.push_back({bytesWritten, totalBytesWritten, totalBytesExpectedToWrite});
    if (!session.delegateQueue()->isCurrent()) offQueue = true;
    // The hook runs only on the first report and is then cleared. The cancel test uses it to stop
    // a download from inside a progress callback.
    if (firstProgress) firstProgress();
    firstProgress = nullptr;
  }
  // The file is stat'ed and moved inside the call, because after the call returns the session
  // removes an unmoved file (DownloadWithoutLength checks this). "finish" is recorded only after
  // the move.
  void URLSessionDownloadTaskDidFinishDownloadingToURL(URLSession& session,
                                                       URLSessionDownloadTask& task,
                                                       const URL& location) override {
    tempLocation = location.path();
    struct stat st;
    tempExistedDuringCall = stat(tempLocation.c_str(), &st) == 0;
    if (!keepPath_.empty())
      FileManager::defaultManager().moveItemAtPath(location.path(), keepPath_);
    add("finish", session);
  }

  // Returns a copy taken under m, so callers never read the vector while a callback appends to it.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(m);
    return events_;
  }

  // bytes is this chunk, total is the running sum, and expected is the announced size, or -1 when
  // the server sends no length.
  struct Progress {
    int64_t bytes, total, expected;
  };
  // Guards progress, events_ and offQueue. Tests lock it before walking progress.
  std::mutex m;
  std::vector<Progress> progress;
  // Optional hook run once, at the first progress report, on the callback's thread.
  std::function<void()> firstProgress;
  // Stays false only if every recorded callback ran on the session's delegate queue.
  bool offQueue = false;
  std::string tempLocation;
  bool tempExistedDuringCall = false;
  // One latch per event kind; each opens at the first matching callback and stays open.
  Latch completed, invalid;

 private:
  // The code is printed as a decimal so expected events can be built with std::to_string of the
  // URLError constants.
  static std::string code(const OptionalError& e) { return e ? std::to_string(e->code()) : "none"; }
  void add(const std::string& event, URLSession& session) {
    std::lock_guard<std::mutex> l(m);
    if (!session.delegateQueue()->isCurrent()) offQueue = true;
    events_.push_back(event);
  }
  std::string keepPath_;
  std::vector<std::string> events_;
};

// Shares one server and one temporary directory across all tests. They are set up once per suite,
// not once per test.
class URLSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Downloads are staged in the temporary directory; give them one of their own to watch.
    gTmp = testsupport::makeTempDir("urlsession-test");
    // The last argument 1 overwrites any inherited TMPDIR. It is set before the server and any
    // session are created.
    setenv("TMPDIR", gTmp.c_str(), 1);
    // A failed start is not fatal here: SetUp checks the port before every test, so each test then
    // fails on its own.
    gServer = new HttpsServer();
    // This body is 19 bytes, which is the expectedContentLength the data task test checks.
    writeFile(gServer->root() + "/feed.json", R"({"product":"Quave"})");
    // 3 MiB plus 17 bytes, seeded with 1. The download tests compare totals against this exact
    // size.
    writeFile(gServer->root() + "/package.bin", randomBytes(3 * 1024 * 1024 + 17, 1));
  }
  // Deleting the server terminates its process and removes its directory, before the staging
  // directory is removed.
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
    FileManager::defaultManager().removeItemAtPath(gTmp);
  }
  // An ASSERT in SetUp skips the test body when the server did not start.
  void SetUp() override { ASSERT_NE(gServer->port(), 0); }

  // Staged download files left in the temporary directory.
  static size_t leftovers() {
    // rfind(prefix, 0) only matches at position 0, so this counts names that start with the
    // staging prefix. Files such as kept.bin are not counted.
    size_t n = 0;
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(gTmp);
    for (auto& name : names.value()) {
      if (name.rfind("URLSessionDownload-", 0) == 0) ++n;
    }
    return n;
  }
};

// 19 is the byte length of feed.json as written in SetUpTestSuite.
TEST_F(URLSessionTest, DataTaskDeliversBodyAndResponseOnTheDelegateQueue) {
  auto result = fetch(trusted(), "/feed.json");
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(text(result.data), R"({"product":"Quave"})");
  ASSERT_TRUE(result.response);
  EXPECT_TRUE(result.response->isHTTP());
  EXPECT_EQ(result.response->statusCode(), 200);
  EXPECT_EQ(result.response->expectedContentLength(), 19);
  EXPECT_EQ(result.response->MIMEType(), "application/octet-stream");
  EXPECT_NE(result.response->description().find("Status Code: 200"), std::string::npos);
  // The completion handler must run on the session's delegate queue, not on the transfer thread.
  EXPECT_TRUE(result.onDelegateQueue);
}

// Each status must come back as a response with its body and no error, including 201, which is a
// success.
TEST_F(URLSessionTest, HTTPStatusOutsideSuccessRangeIsAResponseNotAnError) {
  for (int status : {201, 404, 500, 503}) {
    auto result = fetch(trusted(), "/status/" + std::to_string(status));
    SCOPED_TRACE(status);
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), status);
    // The server answers /status/<n> with a JSON body that contains "status": n.
    EXPECT_NE(text(result.data).find("\"status\": " + std::to_string(status)), std::string::npos);
  }
}

// Every failure is a URL error whose description is one sentence naming the cause; the transfer
// library's own text stays in the details. Only HTTPS is ever requested or followed.
TEST_F(URLSessionTest, TransportFailuresAreURLErrorsThatNameTheCause) {
  // The body is 4096 spaces plus "{}", 4098 bytes in all: above the 1024 limit of two cases below,
  // and exactly at the 4098 limit used after the loop.
  writeFile(gServer->root() + "/big.json", std::string(4096, ' ') + "{}");
  std::string redirectToHttp = gServer->url("/redirect?to=http%3A%2F%2F127.0.0.1%3A" +
                                            std::to_string(gServer->port()) + "%2Ffeed.json");
  // trust picks the config with the CA, timeout is the request's timeout in seconds, maxLength 0
  // is used by the cases that do not test a limit, and sentence must appear somewhere in the
  // localized description.
  struct Case {
    const char* name;
    bool trust;
    std::string url;
    double timeout;
    int64_t maxLength;
    int64_t code;
    std::string sentence;
  } cases[] = {
      {"untrusted certificate", false, gServer->url("/feed.json"), 60, 0,
       URLErrorServerCertificateUntrusted,
       "The certificate of the server at 127.0.0.1 is not trusted."},
      // Port 1 on loopback: nothing listens there.
      {"connection refused", true, "https://127.0.0.1:1/feed.json", 60, 0,
       URLErrorCannotConnectToHost, "No connection could be made to the server at 127.0.0.1."},
      {"unknown host", true, "https://no-such-host.invalid/feed.json", 60, 0,
       URLErrorCannotFindHost,
       "The server at no-such-host.invalid could not be found (no such host name)."},
      {"stalled server", true, gServer->url("/slow/3000/package.bin"), 1, 0, URLErrorTimedOut,
       "The server at 127.0.0.1 did not answer for 1 second."},
      {"redirect to http", true, redirectToHttp, 60, 0,
       URLErrorAppTransportSecurityRequiresSecureConnection,
       "The server at 127.0.0.1 redirected to the insecure address http://127.0.0.1:" +
           std::to_string(gServer->port()) + "/feed.json, which was refused."},
      {"redirect to file", true, gServer->url("/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd"), 60, 0,
       URLErrorAppTransportSecurityRequiresSecureConnection,
       "redirected to the insecure address file:///etc/passwd, which was refused."},
      {"plain http", true, "http://127.0.0.1:" + std::to_string(gServer->port()) + "/feed.json", 60,
       0, URLErrorAppTransportSecurityRequiresSecureConnection,
       " is not a secure (HTTPS) address; it was not requested."},
      {"announced length above the limit", true, gServer->url("/big.json"), 60, 1024,
       URLErrorDataLengthExceedsMaximum,
       "The server at 127.0.0.1 sent more than 1 KB, the most this request accepts"},
      {"unannounced length above the limit", true, gServer->url("/nolength/big.json"), 60, 1024,
       URLErrorDataLengthExceedsMaximum,
       "The server at 127.0.0.1 sent more than 1 KB, the most this request accepts"},
  };
  // Each case gets its own session, cancelled right after the answer, so no state carries over
  // from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untrusted case uses the defaults, without the server's CA.
    auto config = c.trust ? trusted() : URLSessionConfiguration::defaultSessionConfiguration();
    // Cases that do not test the limit pass 0 here.
    config.setMaximumDataLength(c.maxLength);
    auto session = URLSession::sessionWithConfiguration(config);
    URLRequest request(*URL::URLWithString(c.url), URLRequestCachePolicy::UseProtocolCachePolicy,
                       c.timeout);
    auto result = fetch(session, request);
    session->invalidateAndCancel();
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.data);
    EXPECT_EQ(result.error->domain(), kURLErrorDomain);
    EXPECT_EQ(result.error->code(), c.code) << result.error->description();
    EXPECT_NE(result.error->localizedDescription().find(c.sentence), std::string::npos)
        << result.error->localizedDescription();
    // The failing URL is the one requested. For the redirect cases that is the first address, not
    // the redirect target.
    EXPECT_EQ(result.error->userInfo().get(kURLErrorFailingURLStringKey).string(), c.url);

    // The synchronous request fails the same way.
    OptionalError syncError;
    // The same request and config are sent through URLConnection. It must return no body and the
    // same error code.
    URLResponsePtr response;
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(request, &response, &syncError, config));
    ASSERT_TRUE(syncError);
    EXPECT_EQ(syncError->code(), c.code) << syncError->description();
  }
  // Within the limit the body arrives whole.
  auto config = trusted();
  // Exactly the 4098 bytes of big.json, so a body equal to the limit passes while the 1024 limit
  // above fails.
  config.setMaximumDataLength(4098);
  auto session = URLSession::sessionWithConfiguration(config);
  auto result = fetch(session, URLRequest(url("/nolength/big.json")));
  session->invalidateAndCancel();
  EXPECT_FALSE(result.error);
  // The full 4096 spaces plus "{}", even though the /nolength path announces no length.
  EXPECT_EQ(text(result.data).size(), 4098u);
}

// A download that is redirected to plain HTTP fails the same way and leaves no file.
TEST_F(URLSessionTest, DownloadRedirectedToHttpIsRefused) {
  // No keep path: with no "finish" event expected, nothing should be written to disk at all.
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  session
      ->downloadTaskWithURL(url("/redirect?to=http%3A%2F%2F127.0.0.1%3A" +
                                std::to_string(gServer->port()) + "%2Fpackage.bin"))
      ->resume();
  ASSERT_TRUE(delegate->completed.wait());
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());
  // No "finish" entry: the refused redirect ends the download before any file is handed over.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{
                "complete " + std::to_string(URLErrorAppTransportSecurityRequiresSecureConnection),
                "invalid none"}));
  EXPECT_EQ(leftovers(), 0u);
}

// A request that refuses redirects gets the redirect answer itself, whatever its status, and
// nothing reaches the address it names; by default (a download, the feed) the same answer is
// followed.
TEST_F(URLSessionTest, ARequestThatRefusesRedirectsGetsTheRedirectAnswer) {
  // Every redirect status is tried with a POST that carries a body and a private header, first
  // refusing redirects and then following them.
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    std::string target = "/moved-" + std::to_string(code);
    std::string location = gServer->url(target);
    URLRequest request(url("/redirect?code=" + std::to_string(code) + "&to=" + location));
    // A POST with a body makes the difference between 307/308, which keep the method, and
    // 301/302/303, which turn it into a GET.
    request.setHTTPMethod("POST");
    request.setHTTPBody(Bytes(100, 'x'));
    request.setValue("secret", "X-Private");
    // With redirects refused, the 3xx answer itself is the result and is not an error.
    request.setFollowsRedirects(false);
    auto session = URLSession::sessionWithConfiguration(trusted());
    auto result = fetch(session, request);
    session->finishTasksAndInvalidate();
    ASSERT_FALSE(result.error) << result.error->description();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), code);
    // The Location header comes back unchanged, so the caller can decide what to do with it.
    EXPECT_EQ(result.response->valueForHTTPHeaderField("Location"), location);
    URLResponsePtr response;
    OptionalError error;
    // The synchronous path must also treat the redirect answer as a success and return a body.
    EXPECT_TRUE(URLConnection::sendSynchronousRequest(request, &response, &error, trusted()));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), code);
    // 0 hits on the target proves that neither the task nor the synchronous request reached it.
    EXPECT_EQ(hits(target), 0);

    // The same request object is reused, now following redirects, with a fresh session.
    request.setFollowsRedirects(true);
    auto followed = URLSession::sessionWithConfiguration(trusted());
    result = fetch(followed, request);
    followed->finishTasksAndInvalidate();
    ASSERT_TRUE(result.response);
    // (301, 302 and 303 turn the POST into a GET of a file that does not exist.)
    EXPECT_EQ(result.response->statusCode(), code == 307 || code == 308 ? 200 : 404);
    // The followed redirect reaches the target exactly once, whatever status came back.
    EXPECT_EQ(hits(target), 1);
  }
}

// A request that wants only the start of the answer keeps that much and succeeds, announced
// length or not; the cut answer is not cached either.
TEST_F(URLSessionTest, ARequestCanKeepOnlyTheStartOfALongAnswer) {
  // Read back from the served directory so the cut answers can be compared with its first 4096
  // bytes.
  std::string whole = readFile(gServer->root() + "/package.bin");
  // Covers an announced length, no announced length, and a cacheable answer whose cut copy must
  // not be stored.
  for (std::string path : {"/package.bin", "/nolength/package.bin", "/cacheable/package.bin"}) {
    SCOPED_TRACE(path);
    URLRequest request(url(path));
    // Unlike setMaximumDataLength, which fails the request, this keeps the first 4096 bytes and
    // succeeds.
    request.setMaximumResponseBodyLength(4096);
    auto session = URLSession::sessionWithConfiguration(trusted());
    auto result = fetch(session, request);
    session->finishTasksAndInvalidate();
    ASSERT_FALSE(result.error) << result.error->description();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), 200);
    EXPECT_EQ(text(result.data), whole.substr(0, 4096));

    URLResponsePtr response;
    OptionalError error;
    // The synchronous request must cut the answer the same way and report no error.
    auto body = URLConnection::sendSynchronousRequest(request, &response, &error, trusted());
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(text(body), whole.substr(0, 4096));
  }
  // Whole when asked again without the limit: the cut answer was not kept in the cache.
  auto result = fetch(trusted(), "/cacheable/package.bin");
  // A full-size body here shows that neither cut answer above was stored in the cache.
  EXPECT_EQ(text(result.data).size(), whole.size());
}

// cached-a is fetched twice under the default policy and reaches the server once. cached-b is
// fetched twice with the config policy and once with the request policy, so it reaches the server
// 3 times.
TEST_F(URLSessionTest, ReloadIgnoringCacheAlwaysReachesTheServer) {
  writeFile(gServer->root() + "/cached-a.json", "{}");
  writeFile(gServer->root() + "/cached-b.json", "{}");

  // The protocol policy answers a fresh cacheable response from memory...
  auto config = trusted();
  EXPECT_FALSE(fetch(config, "/cacheable/cached-a.json").error);
  EXPECT_FALSE(fetch(config, "/cacheable/cached-a.json").error);
  // One hit for two fetches: the second was answered from the cache.
  EXPECT_EQ(hits("/cacheable/cached-a.json"), 1);

  // ...while reload-ignoring-cache, set on the configuration or on the request, never does.
  config.setRequestCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // Each of these fetches makes a new session from this config, so the policy is set on the
  // configuration only.
  EXPECT_FALSE(fetch(config, "/cacheable/cached-b.json").error);
  EXPECT_FALSE(fetch(config, "/cacheable/cached-b.json").error);
  auto session = URLSession::sessionWithConfiguration(trusted());
  auto result = fetch(session, URLRequest(url("/cacheable/cached-b.json"),
                                          URLRequestCachePolicy::ReloadIgnoringLocalCacheData));
  EXPECT_EQ(text(result.data), "{}");
  // 3 means every one of the three reload-ignoring fetches reached the server.
  EXPECT_EQ(hits("/cacheable/cached-b.json"), 3);
}

// /echo describes the request it received, including the body length.
TEST_F(URLSessionTest, SynchronousRequestPostsBodyAndReportsFailures) {
  URLRequest request(url("/echo"));
  request.setHTTPMethod("POST");
  request.setHTTPBody(Bytes(1000, 'x'));
  request.setValue("application/json", "Content-Type");
  URLResponsePtr response;
  OptionalError error;
  auto body = URLConnection::sendSynchronousRequest(request, &response, &error, trusted());
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  // The server saw all 1000 body bytes.
  EXPECT_NE(text(body).find("\"length\": 1000"), std::string::npos);

  // With the default config the server's CA is missing. The response out-parameter is also reset
  // to null, not left holding the earlier response.
  body = URLConnection::sendSynchronousRequest(request, &response, &error);  // not trusted
  EXPECT_FALSE(body);
  EXPECT_FALSE(response);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), URLErrorServerCertificateUntrusted);
}

TEST_F(URLSessionTest, DownloadReportsProgressFinishesOnceAndCleansUp) {
  // Saved outside the staging prefix, so leftovers() does not count it. It is removed at the end
  // of the test.
  std::string keep = gTmp + "/kept.bin";
  auto delegate = std::make_shared<Recorder>(keep);
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  auto task = session->downloadTaskWithURL(url("/package.bin"));
  // Timed from resume to completion so the number of progress reports can be bounded by how long
  // the transfer took.
  auto started = std::chrono::steady_clock::now();
  task->resume();
  ASSERT_TRUE(delegate->completed.wait());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());

  // The order matters: the file is handed over before completion, and invalidation comes last.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"finish", "complete none", "invalid none"}));
  EXPECT_FALSE(delegate->offQueue);
  EXPECT_EQ(readFile(keep), readFile(gServer->root() + "/package.bin"));
  EXPECT_TRUE(delegate->tempExistedDuringCall);
  EXPECT_EQ(task->response()->statusCode(), 200);
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);

  // The package size as written in SetUpTestSuite.
  const int64_t size = 3 * 1024 * 1024 + 17;
  ASSERT_FALSE(delegate->progress.empty());
  int64_t sum = 0, last = 0;
  for (const auto& p : delegate->progress) {
    sum += p.bytes;
    EXPECT_GT(p.bytes, 0);
    // For example, chunks of 16384 and 8192 bytes must report totals of 16384 and then 24576.
    EXPECT_EQ(p.total, sum);  // totals add up the chunks, without gaps or repeats
    EXPECT_GT(p.total, last);
    EXPECT_EQ(p.expected, size);
    last = p.total;
  }
  EXPECT_EQ(last, size);
  // Reports come at most about once a frame (plus the last one), not once per chunk of a few
  // kilobytes, however fast the bytes arrive.
  EXPECT_LE(double(delegate->progress.size()), seconds * 60 + 2) << seconds << " s";
  EXPECT_EQ(leftovers(), 0u);
  FileManager::defaultManager().removeItemAtPath(keep);
  // The session let go of its delegate at invalidation.
  session.reset();
  // The test's own reference is dropped first, so a count above 1 could only come from an owner
  // other than the test.
  EXPECT_EQ(delegate.use_count(), 1);
}

// The /nolength path sends the package without an announced size.
TEST_F(URLSessionTest, DownloadWithoutLengthReportsUnknownExpectedSize) {
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  session->downloadTaskWithURL(url("/nolength/package.bin"))->resume();
  ASSERT_TRUE(delegate->completed.wait());
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->invalid.wait());
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"finish", "complete none", "invalid none"}));
  ASSERT_FALSE(delegate->progress.empty());
  // -1 on every report, not only on the first one.
  for (const auto& p : delegate->progress) EXPECT_EQ(p.expected, -1);
  EXPECT_EQ(delegate->progress.back().total, 3 * 1024 * 1024 + 17);
  // Nobody moved the file: the session removed it after the call.
  struct stat st;
  // stat fails because the file no longer exists at the location passed to the delegate.
  EXPECT_NE(stat(delegate->tempLocation.c_str(), &st), 0);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(URLSessionTest, DownloadReportsBytesHeldBackWhileTheServerPauses) {
  // 64 KB in quick pieces, whose reports after the first are held back, then a pause of 1.5 s:
  // the bytes held back are reported during the pause, not only when more arrive.
  auto delegate = std::make_shared<Recorder>();
  // The server sends 64 KB in quick pieces, then pauses for the time given in the path before
  // sending the rest.
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  session->downloadTaskWithURL(url("/stall/1500/package.bin"))->resume();
  ASSERT_TRUE(delegate->completed.wait());
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());
  // Held while reading progress, in the same way the callbacks hold it while writing.
  std::lock_guard<std::mutex> l(delegate->m);
  std::vector<int64_t> totals;
  for (const auto& p : delegate->progress) totals.push_back(p.total);
  // A report with a total of exactly 64 KB shows that the held-back bytes were reported during the
  // pause.
  EXPECT_THAT(totals, ::testing::Contains(64 * 1024));
  EXPECT_EQ(totals.back(), 3 * 1024 * 1024 + 17);
}

TEST_F(URLSessionTest, DownloadTheDiskRefusesFailsOnceWithTheReasonAndLeavesNoFile) {
  // Files of this process may not grow past 1 MB while the 3 MB package downloads (each test
  // runs in a process of its own); writes past it fail with EFBIG instead of raising SIGXFSZ.
  struct rlimit saved;
  // The current limits are saved so both the soft and the hard limit can be restored afterwards.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process.
  auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  // 1 MiB soft limit; the hard limit is kept so the saved soft limit can be set back.
  struct rlimit limit = {1 << 20, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  auto task = session->downloadTaskWithURL(url("/package.bin"));
  task->resume();
  // The result is kept in a bool so the limits and the handler are restored before an ASSERT could
  // return early.
  bool completed = delegate->completed.wait();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(completed);
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());

  // No "finish": a download that could not be written is never handed over as a file.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"complete " + std::to_string(URLErrorCannotWriteToFile),
                                      "invalid none"}));
  ASSERT_TRUE(task->error());
  // The text after the colon is the system's message for EFBIG.
  EXPECT_THAT(task->error()->localizedDescription(),
              ::testing::HasSubstr("could not be written to disk: File too large"));
  std::lock_guard<std::mutex> l(delegate->m);
  // No report goes past the size limit, so reports count only bytes that were written to disk.
  for (const auto& p : delegate->progress) EXPECT_LE(p.total, 1 << 20);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(URLSessionTest, HTTPErrorDownloadStillFinishesWithTheStatusVisible) {
  // A 404 is still an answer: its body is downloaded and handed over like any other.
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  auto task = session->downloadTaskWithURL(url("/missing.pkg"));
  task->resume();
  ASSERT_TRUE(delegate->completed.wait());
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"finish", "complete none", "invalid none"}));
  ASSERT_TRUE(task->response());
  // The status is read from the task itself after completion.
  EXPECT_EQ(task->response()->statusCode(), 404);
}

TEST_F(URLSessionTest, FailedDownloadCompletesOnceWithErrorAndNoFile) {
  // The /truncate path cuts the connection before the whole package has been sent.
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  session->downloadTaskWithURL(url("/truncate/package.bin"))->resume();
  ASSERT_TRUE(delegate->completed.wait());
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalid.wait());
  // No "finish": a cut transfer is not handed over as a file, and the partial file is removed.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"complete " + std::to_string(URLErrorNetworkConnectionLost),
                                      "invalid none"}));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(URLSessionTest, CancelAndInvalidateStopARunningDownload) {
  // First cancels the task alone, then invalidates and cancels the whole session, both from inside
  // the first progress report.
  for (bool invalidate : {false, true}) {
    SCOPED_TRACE(invalidate ? "invalidateAndCancel" : "cancel");
    auto delegate = std::make_shared<Recorder>();
    auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
    auto task = session->downloadTaskWithURL(url("/slow/50/package.bin"));
    // The hook is held by the delegate, which the session holds until invalidation. A weak pointer
    // keeps the hook from also holding the session.
    std::weak_ptr<URLSession> weakSession = session;
    // invalidate is captured by reference, which holds because the hook only runs before this
    // iteration ends. task is captured by value.
    delegate->firstProgress = [&, task] {
      if (invalidate) {
        weakSession.lock()->invalidateAndCancel();
      } else {
        task->cancel();
      }
    };
    task->resume();
    ASSERT_TRUE(delegate->completed.wait());
    // In the cancel pass the session is still valid, so it is invalidated here to get the
    // "invalid" event.
    if (!invalidate) session->invalidateAndCancel();
    ASSERT_TRUE(delegate->invalid.wait());
    EXPECT_EQ(delegate->events(),
              (std::vector<std::string>{"complete " + std::to_string(URLErrorCancelled),
                                        "invalid none"}));
    EXPECT_EQ(task->error()->code(), URLErrorCancelled);
    EXPECT_EQ(leftovers(), 0u);

    // Nothing runs on an invalidated session; its tasks fail instead of hanging.
    auto late = fetch(session, URLRequest(url("/feed.json")));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->code(), URLErrorCancelled);
  }
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksFinish) {
  // Invalidation is requested right after resume, while the download is still running.
  auto delegate = std::make_shared<Recorder>();
  auto session = URLSession::sessionWithConfiguration(trusted(), delegate);
  session->downloadTaskWithURL(url("/package.bin"))->resume();
  session->finishTasksAndInvalidate();
  // The event list below must still hold a single "invalid none".
  session->finishTasksAndInvalidate();  // a second call changes nothing
  ASSERT_TRUE(delegate->invalid.wait());
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"finish", "complete none", "invalid none"}));
}

TEST_F(URLSessionTest, SessionNobodyHoldsStaysAliveUntilItsTaskEnds) {
  // The feed loader keeps neither session nor task: the running task must carry them.
  Latch latch;
  // Written by the handler and read only after the latch opens.
  std::optional<Bytes> body;
  {
    // Both the session and its task go out of scope when this block closes, before the answer
    // arrives.
    auto session = URLSession::sessionWithConfiguration(trusted());
    session
        ->dataTaskWithURL(url("/feed.json"),
                          [&](std::optional<Bytes> data, URLResponsePtr, OptionalError) {
                            body = data;
                            latch.signal();
                          })
        ->resume();
  }
  // The answer still arrives, so the running task kept the session alive.
  ASSERT_TRUE(latch.wait());
  EXPECT_EQ(text(body), R"({"product":"Quave"})");
}

}  // namespace
