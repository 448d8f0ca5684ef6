// tools/vigil_collector.py for one test: certificates made for this run, a private store
// folder, a kernel-picked port on 127.0.0.1 (or the address given with "--host" among the flags,
// such as ::1), and a URL session that trusts the collector; and sending to it with the client's
// requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/VigilRequest.h"
#include "platform/foundation/URLSession.h"
#include "tests/support/Files.h"
#include "tests/support/LocalServer.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestCertificates.h"

namespace testsupport {

// Both go into the DSN the collector is started with; dsn() may swap in another key but always
// uses this secret.
inline constexpr const char* kVigilKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kVigilSecret = "fedcba9876543210fedcba9876543210";

// dir_ must stay declared first because certificates_ and store_ are built from paths inside it.
// server_ is declared last, so it is destroyed before the certificates and the folder it was
// started with.
class VigilCollector {
 public:
  explicit VigilCollector(std::vector<std::string> flags = {})
      : dir_("vigil-collector"), certificates_(dir_.file("certs")), store_(dir_.file("store")) {
    // Pairs are scanned to the end, so the last --host wins and a trailing --host with no value is
    // ignored. All the flags are still passed on to the script.
    for (size_t i = 0; i + 1 < flags.size(); ++i)
      if (flags[i] == "--host") host_ = flags[i + 1];
    // Without certificates the collector is never started.
    if (!certificates_.ok()) return;
    std::vector<std::string> args = {
        "--dsn",   std::string("https://") + kVigilKey + ":" + kVigilSecret + "@127.0.0.1/13",
        "--store", store_,
        "--cert",  certificates_.serverCertificate(),
        "--key",   certificates_.serverKey()};
    args.insert(args.end(), flags.begin(), flags.end());
    server_.start("vigil_collector.py", args, dir_.file("port"));
  }

  int port() const { return server_.port(); }
  std::string dsn(const std::string& key = kVigilKey) const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "https://" + key + ":" + kVigilSecret + "@" + host + ":" + std::to_string(port()) +
           "/13";
  }
  std::string caFile() const { return certificates_.caFile(); }
  const std::string& storePath() const { return store_; }

  // Each call makes a new session that trusts this run's certificate authority on top of the
  // default ones.
  std::shared_ptr<fnd::URLSession> session() const {
    fnd::URLSessionConfiguration config =
        fnd::URLSessionConfiguration::defaultSessionConfiguration();
    config.setAdditionalCABundlePath(caFile());
    return fnd::URLSession::sessionWithConfiguration(config);
  }

  // The events stored so far, by file name.
  std::map<std::string, fnd::Value> storedEvents() const {
    std::map<std::string, fnd::Value> events;
    std::error_code ignored;
    // The error_code form keeps a store folder that does not exist yet from throwing; the map is
    // then empty.
    for (const auto& entry : std::filesystem::directory_iterator(store_, ignored)) {
      std::string text = readFile(entry.path().string());
      events[entry.path().filename().string()] =
          FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
    }
    return events;
  }

 private:
  ScratchDir dir_;
  TestCertificates certificates_;
  std::string store_;
  std::string host_ = "127.0.0.1";
  LocalServer server_;
};

// What one send task ended with, and how often its completion ran.
struct SendOutcome {
  fnd::OptionalError error;
  int completions = 0;
  bool finished = false;
};

inline SendOutcome sendAndWait(const VigilRequest& request,
                               const std::shared_ptr<fnd::URLSession>& session) {
  auto result = std::make_shared<SendOutcome>();
  auto done = std::make_shared<std::promise<void>>();
  // Only the first completion fulfils the promise, because a second set_value would throw
  // std::future_error. Every call is still counted, so a test can check that there was exactly
  // one.
  auto task = request.newSendTaskWithSession(session, [result, done](const fnd::OptionalError& e) {
    result->error = e;
    if (++result->completions == 1) done->set_value();
  });
  task->resume();
  // finished stays false when no completion came within 90 seconds; the outcome is returned either
  // way.
  result->finished =
      done->get_future().wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  // Let anything queued behind the completion run before counting.
  session->finishTasksAndInvalidate();
  auto drained = std::make_shared<std::promise<void>>();
  session->delegateQueue()->async([drained] { drained->set_value(); });
  // The wait is capped at 30 seconds, and the result is copied out whether or not the queued block
  // ran.
  drained->get_future().wait_for(std::chrono::seconds(30));
  return *result;
}

// One raw request (status, the collector's reason header) for requests changed by hand.
struct RawAnswer {
  int status = 0;
  std::string reason;
  fnd::OptionalError error;
};

// status stays 0 and reason empty when no response arrived; a transport failure shows only in
// error.
inline RawAnswer sendRaw(const fnd::URLRequest& request,
                         const std::shared_ptr<fnd::URLSession>& session) {
  auto done = std::make_shared<std::promise<RawAnswer>>();
  auto task = session->dataTaskWithRequest(
      request,
      [done](std::optional<fnd::Bytes>, fnd::URLResponsePtr response, fnd::OptionalError error) {
        RawAnswer answer;
        answer.error = error;
        if (response) {
          answer.status = response->statusCode();
          answer.reason = response->valueForHTTPHeaderField("X-Vigil-Error").value_or("");
        }
        done->set_value(answer);
      });
  task->resume();
  auto future = done->get_future();
  // After 90 seconds without an answer the test is marked failed and a default RawAnswer with
  // status 0 is returned, so the caller goes on.
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

}  // namespace testsupport
