// The request sender against the local HTTPS server (statuses, a refused connection, a connection
// that breaks mid-answer, redirects), and its judgement of outcomes fed to it directly.
#include "FRCrash/Reporting/FRHTTPRequestSender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"
#include "platform/foundation/Dispatch.h"
#include "tests/support/Files.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/ScratchDir.h"

using testsupport::HttpsServer;

namespace {

// Collects whichever callback fires; calls counts every callback, so a second one after the first,
// or none at all, shows up in the checks made by send.
struct Outcome {
  std::string kind;  // "success", "failure", "error", or "" while none came
  int status = 0;
  std::string body;
  fnd::OptionalError error;
  bool onMainThread = false;
  int calls = 0;
};

// The callback holds outcome by reference, so outcome must outlive it; send ensures that by
// waiting for the callback before it returns. The same function serves for both success and
// failure, and kind records which one fired.
FRHTTPRequestSender::ResponseCallback record(Outcome& outcome, const char* kind) {
  return [&outcome, kind](fnd::URLResponsePtr response, fnd::Bytes data) {
    outcome.kind = kind;
    outcome.status = response->statusCode();
    outcome.body.assign(data.begin(), data.end());
    // Records the thread, so send can check that the sender delivers every outcome on the main
    // thread.
    outcome.onMainThread = fnd::isMainThread();
    ++outcome.calls;
  };
}

FRHTTPRequestSender::ErrorCallback recordError(Outcome& outcome) {
  return [&outcome](fnd::Error error) {
    outcome.kind = "error";
    outcome.error = error;
    outcome.onMainThread = fnd::isMainThread();
    ++outcome.calls;
  };
}

// Runs the main queue until the one callback has come (and a little queue-draining after it, so
// that a second, wrong callback would be seen too).
void awaitOutcome(const Outcome& outcome) {
  // Waits at most 60 seconds, which is longer than the 20-second request timeout set in sender, so
  // a request that hangs ends as an error before the wait gives up.
  EXPECT_TRUE(fnd::RunLoop::runUntil([&] { return outcome.calls > 0; }, 60));
  fnd::RunLoop::drainPending();
}

Outcome send(const FRHTTPRequestSender& sender, fnd::URLRequest request) {
  Outcome outcome;
  // The success and failure callbacks differ only in their label, so after the wait kind alone
  // tells which path the sender took.
  sender.sendRequest(std::move(request), record(outcome, "success"), record(outcome, "failure"),
                     recordError(outcome));
  awaitOutcome(outcome);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.onMainThread);
  return outcome;
}

// A TCP socket on a kernel-picked port of 127.0.0.1: listening (to see whether anyone connects)
// or only bound (so that connecting is refused).
struct LocalSocket {
  // The socket is created in the member initializer, before the constructor body binds it; the
  // destructor closes it on every path.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit LocalSocket(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zero-initialization of a, so the kernel picks a free port, which
    // getsockname reads back afterwards.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A socket that is only bound accepts no connections, so connecting to its port is refused; a
    // listening one queues connections with a backlog of 4, which hasPendingConnection can see.
    if (listening) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~LocalSocket() { close(fd); }
  bool hasPendingConnection() const {
    // A timeout of 0 makes poll return at once; POLLIN on a listening socket means that a
    // connection is waiting in its queue.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
};

class FRHTTPRequestSenderTest : public ::testing::Test {
 protected:
  // One server serves the whole suite; SetUp stops each test early when the server did not get a
  // port.
  static void SetUpTestSuite() { server_ = new HttpsServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_->port(), 0); }

  // A fresh sender for each request; the extra CA bundle makes the test server's certificate
  // accepted, and the 20-second timeout ends a stuck request within the 60-second wait of
  // awaitOutcome.
  static FRHTTPRequestSender sender() {
    auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
    config.setAdditionalCABundlePath(server_->caFile());
    config.setTimeoutIntervalForRequest(20);
    return FRHTTPRequestSender(config);
  }
  static fnd::URLRequest post(const std::string& url, const std::string& body = "{}") {
    fnd::URLRequest request(*fnd::URL::URLWithString(url));
    request.setHTTPMethod("POST");
    request.setHTTPBody(fnd::Bytes(body.begin(), body.end()));
    return request;
  }

  static HttpsServer* server_;
};
HttpsServer* FRHTTPRequestSenderTest::server_ = nullptr;

TEST_F(FRHTTPRequestSenderTest, StatusDecidesBetweenSuccessAndFailureWithTheBody) {
  struct Case {
    int status;
    const char* kind;
  } cases[] = {{200, "success"}, {299, "success"}, {300, "failure"}, {404, "failure"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Outcome o = send(sender(), post(server_->url("/status/" + std::to_string(c.status))));
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.status, c.status);
    // The server's answer echoes the status back as JSON, which shows that the body reaches the
    // failure callback too.
    EXPECT_NE(o.body.find("\"status\": " + std::to_string(c.status)), std::string::npos) << o.body;
  }
}

TEST_F(FRHTTPRequestSenderTest, PostsAMultipartBodyWhole) {
  FRHTTPMultipartPostBody body;
  // A single 100000-character field; the server reports how many bytes it received, and a match
  // with data.size() shows that the whole body arrived.
  body.appendUTF8String(std::string(100000, 'r'), "report", "application/json", "report.json");
  fnd::Bytes data = body.data();
  fnd::URLRequest request(*fnd::URL::URLWithString(server_->url("/upload")));
  request.setHTTPMethod("POST");
  request.setValue(body.contentType(), "Content-Type");
  request.setHTTPBody(data);
  Outcome o = send(sender(), request);
  EXPECT_EQ(o.kind, "success");
  EXPECT_NE(o.body.find("\"length\": " + std::to_string(data.size())), std::string::npos) << o.body;
}

TEST_F(FRHTTPRequestSenderTest, TransportFailuresAreErrors) {
  // Bound but not listening, so the connection attempt is refused and the sender reports an error
  // of the kind expected by the first case.
  LocalSocket closed(false);
  // Half of it arrives: less than the sender reads of an answer, so the break is seen.
  testsupport::writeFile(server_->root() + "/big.bin", std::string(4096, 'x'));
  struct Case {
    const char* what;
    std::string url;
    int64_t code;
  } cases[] = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed.port) + "/",
       fnd::URLErrorCannotConnectToHost},
      {"closed mid-answer", server_->url("/truncate/big.bin"), fnd::URLErrorNetworkConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = send(sender(), post(c.url));
    ASSERT_EQ(o.kind, "error");
    EXPECT_EQ(o.error->domain(), fnd::kURLErrorDomain);
    EXPECT_EQ(o.error->code(), c.code) << o.error->description();
  }
}

// A sink's post is judged by the server it was addressed to: no redirect is followed, to HTTPS or
// anywhere else, whatever the request asked for; the 3xx answer is a failure, logged with where it
// pointed, and the address it names hears nothing.
TEST_F(FRHTTPRequestSenderTest, RedirectsAreFailuresAndAreNeverFollowed) {
  std::string logFile = testsupport::makeTempDir("sender-log") + "/log.txt";
  ASSERT_TRUE(frlog_setLogFilename(logFile.c_str(), true));
  // A listening plain HTTP socket: if a redirect to plainTarget were followed, a connection would
  // be waiting on it, which hasPendingConnection would see.
  LocalSocket plain(true);
  std::string plainTarget = "http://127.0.0.1:" + std::to_string(plain.port) + "/status/200";
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    std::string target = server_->url("/stored-" + std::to_string(code));
    fnd::URLRequest request =
        post(server_->url("/redirect?code=" + std::to_string(code) + "&to=" + target));
    // The request itself asks for redirects to be followed; the test expects the sender to refuse
    // them anyway.
    request.setFollowsRedirects(true);
    Outcome o = send(sender(), request);
    EXPECT_EQ(o.kind, "failure");
    EXPECT_EQ(o.status, code);
    std::string log = testsupport::readFile(logFile);
    EXPECT_NE(log.find("answered " + std::to_string(code) + ", a redirect to " + target +
                       ", which was not followed."),
              std::string::npos)
        << log;
    // The server counts requests for each stored path; "0" means the redirect target was never
    // contacted.
    Outcome hits = send(sender(), fnd::URLRequest(*fnd::URL::URLWithString(
                                      server_->url("/hits/stored-" + std::to_string(code)))));
    EXPECT_EQ(hits.body, "0");

    Outcome toPlain =
        send(sender(),
             post(server_->url("/redirect?code=" + std::to_string(code) + "&to=" + plainTarget)));
    EXPECT_EQ(toPlain.kind, "failure");
    EXPECT_EQ(toPlain.status, code);
    EXPECT_FALSE(plain.hasPendingConnection());
  }
  // Turns logging to the file off again, so later tests do not write into this test's temporary
  // log.
  frlog_setLogFilename(nullptr, false);
}

// Of a long answer only the start is read: the status still decides.
TEST_F(FRHTTPRequestSenderTest, OnlyTheStartOfALongAnswerIsRead) {
  // 1 MiB, far beyond kMaximumAnswerLength; the answer is fetched through both paths, and in each
  // case the body must be cut to exactly that length while the 2xx status still yields success.
  std::string big(1 << 20, 'b');
  testsupport::writeFile(server_->root() + "/answer.bin", big);
  for (const char* path : {"/answer.bin", "/nolength/answer.bin"}) {
    SCOPED_TRACE(path);
    Outcome o = send(sender(), fnd::URLRequest(*fnd::URL::URLWithString(server_->url(path))));
    EXPECT_EQ(o.kind, "success");
    EXPECT_EQ(o.body, big.substr(0, FRHTTPRequestSender::kMaximumAnswerLength));
  }
}

TEST(FRHTTPRequestSenderJudgement, OutcomesReachTheRightCallbackOnTheMainQueue) {
  auto url = *fnd::URL::URLWithString("https://example.invalid/x");
  // Responses of the HTTP kind with the given status; the "not HTTP" case below passes false as
  // the third argument instead.
  auto http = [&](int status) { return std::make_shared<fnd::URLResponse>(url, 2, true, status); };
  auto transportError = fnd::Error::withDescription(fnd::kURLErrorDomain, -1004, "refused");
  struct Case {
    const char* what;
    fnd::URLResponsePtr response;
    fnd::OptionalError error;
    std::string kind;
    std::string errorText;  // for errors: the description
  } cases[] = {
      {"199", http(199), std::nullopt, "failure", ""},
      {"200", http(200), std::nullopt, "success", ""},
      {"299", http(299), std::nullopt, "success", ""},
      {"300", http(300), std::nullopt, "failure", ""},
      {"transport error wins over a response", http(200), transportError, "error", "refused"},
      {"no response", nullptr, std::nullopt, "error", "Response was nil"},
      {"not HTTP", std::make_shared<fnd::URLResponse>(url, 2, false), std::nullopt, "error",
       "Response was of type NSURLResponse. Expected NSHTTPURLResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o;
    FRHTTPRequestSender::handleResponse(c.response, fnd::Bytes{'o', 'k'}, c.error,
                                        record(o, "success"), record(o, "failure"), recordError(o));
    // handleResponse only queues the callback on the main queue, so nothing has fired until
    // drainPending runs that queue.
    EXPECT_EQ(o.calls, 0);  // only through the main queue
    fnd::RunLoop::drainPending();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.kind, c.kind);
    if (c.kind == "error") {
      EXPECT_EQ(o.error->localizedDescription(), c.errorText);
      // When no transport error was passed in, the error is made by the sender itself, in the
      // domain "FRHTTPRequestSender" with code 0.
      if (!c.error) {
        EXPECT_EQ(o.error->domain(), "FRHTTPRequestSender");
        EXPECT_EQ(o.error->code(), 0);
      }
    } else {
      EXPECT_EQ(o.body, "ok");
    }
  }
  // Absent callbacks are skipped.
  FRHTTPRequestSender::handleResponse(http(200), fnd::Bytes{}, std::nullopt, nullptr, nullptr,
                                      nullptr);
  FRHTTPRequestSender::handleResponse(nullptr, std::nullopt, std::nullopt, nullptr, nullptr,
                                      nullptr);
  fnd::RunLoop::drainPending();
}

}  // namespace
