// tools/vigil_collector.py for one test: a certificate made for this run, a private store
// directory, a kernel-picked port on 127.0.0.1, and a URL session that trusts the collector.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/ToolsTestSupport.h"
#include "Vigil/VigilRequest.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/URLSession.h"

namespace testsupport {

// The repository root: as the build names it, else found from this file's own path
// (<root>/tests/Vigil/TestVigilCollector.h), which a compiler cache may have made relative.
inline std::string vigilSourceRoot() {
#ifdef QUAVE_SOURCE_ROOT
  return QUAVE_SOURCE_ROOT;
#endif
  std::string file = __FILE__;
  for (int i = 0; i < 3; ++i) file = file.substr(0, file.find_last_of('/'));
  return file;
}

// The key and secret go both into the DSN the collector is started with and into dsn(), which can
// put another key in place of this one.
inline constexpr const char* kVigilKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kVigilSecret = "fedcba9876543210fedcba9876543210";

class VigilCollector {
 public:
  // Makes the certificate, launches the collector, then waits for its port; any failure records a
  // test failure and returns early with port_ still 0, so dsn() then names port 0.
  explicit VigilCollector(std::vector<std::string> flags = {}) {
    certs_ = dir_.file("certs");
    store_ = dir_.file("store");
    fnd::Task make;
    make.setLaunchPath("/bin/bash");
    make.setArguments({vigilSourceRoot() + "/tools/make_test_cert.sh", certs_});
    make.launch();
    make.waitUntilExit();
    if (make.terminationStatus() != 0) {
      ADD_FAILURE() << "could not make the test certificate";
      return;
    }
    std::string portFile = dir_.file("port");
    // With sh -c, "$0" is python3 and "$@" the arguments after it; exec makes the shell become
    // python3, so server_ tracks the collector itself.
    std::vector<std::string> args = {
        "-c",
        "exec \"$0\" \"$@\" >/dev/null",
        "/usr/bin/python3",
        vigilSourceRoot() + "/tools/vigil_collector.py",
        "--dsn",
        std::string("https://") + kVigilKey + ":" + kVigilSecret + "@127.0.0.1/13",
        "--store",
        store_,
        "--cert",
        certs_ + "/server.pem",
        "--key",
        certs_ + "/server.key",
        "--port-file",
        portFile,
        "--exit-with-parent"};
    // Caller flags come after the fixed ones.
    args.insert(args.end(), flags.begin(), flags.end());
    server_.setLaunchPath("/bin/sh");
    server_.setArguments(args);
    // A nonzero result from launch() counts as not started.
    if (server_.launch()) {
      ADD_FAILURE() << "could not start python3";
      return;
    }
    // The collector writes its kernel-picked port to the file; this polls every 20 ms for up to 30
    // s and parses the first non-empty read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string text = readFile(portFile);
      if (!text.empty())
        port_ = std::stoi(text);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) ADD_FAILURE() << "the collector did not start";
  }

  // The collector is stopped and reaped in the body, which runs before dir_ and the other members
  // are destroyed.
  ~VigilCollector() {
    server_.terminate();
    server_.waitUntilExit();
  }

  int port() const { return port_; }
  std::string dsn(const std::string& key = kVigilKey) const {
    return "https://" + key + ":" + kVigilSecret + "@127.0.0.1:" + std::to_string(port_) + "/13";
  }
  std::string caFile() const { return certs_ + "/ca.pem"; }
  const std::string& storePath() const { return store_; }

  // Each call builds a new session that adds ca.pem, the certificate authority made for this run,
  // to the ones it trusts.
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
    // The error_code overload keeps a missing store directory from throwing; the map then comes
    // back empty.
    for (const auto& entry : std::filesystem::directory_iterator(store_, ignored)) {
      std::string text = readFile(entry.path().string());
      events[entry.path().filename().string()] =
          FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
    }
    return events;
  }

 private:
  ScratchDir dir_;
  std::string certs_, store_;
  fnd::Task server_;
  int port_ = 0;
};

// What one send task ended with, and how often its completion ran.
struct SendOutcome {
  fnd::OptionalError error;
  int completions = 0;
  bool finished = false;
};

inline SendOutcome sendAndWait(const VigilRequest& request,
                               const std::shared_ptr<fnd::URLSession>& session) {
  // Both live in shared pointers because the completion may run after this function has returned,
  // for instance after the 90-second wait has timed out.
  auto result = std::make_shared<SendOutcome>();
  auto done = std::make_shared<std::promise<void>>();
  auto task = request.newSendTaskWithSession(session, [result, done](const fnd::OptionalError& e) {
    result->error = e;
    // A promise's value can be set only once, so only the first completion sets it, while
    // completions still counts every run.
    if (++result->completions == 1) done->set_value();
  });
  task->resume();
  result->finished =
      done->get_future().wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  // Let anything queued behind the completion run before counting.
  session->finishTasksAndInvalidate();
  // The marker block runs on the delegate queue, so once it has run, work queued there before it
  // has had its turn; the wait is capped at 30 s.
  auto drained = std::make_shared<std::promise<void>>();
  session->delegateQueue()->async([drained] { drained->set_value(); });
  drained->get_future().wait_for(std::chrono::seconds(30));
  return *result;
}

// One raw request (status, the collector's reason header) for requests changed by hand.
struct RawAnswer {
  int status = 0;
  std::string reason;
  fnd::OptionalError error;
};

inline RawAnswer sendRaw(const fnd::URLRequest& request,
                         const std::shared_ptr<fnd::URLSession>& session) {
  // The completion hands its RawAnswer to this thread through the promise.
  auto done = std::make_shared<std::promise<RawAnswer>>();
  auto task = session->dataTaskWithRequest(
      request,
      [done](std::optional<fnd::Bytes>, fnd::URLResponsePtr response, fnd::OptionalError error) {
        RawAnswer answer;
        answer.error = error;
        if (response) {
          answer.status = response->statusCode();
          // A response without the header gives an empty reason.
          answer.reason = response->valueForHTTPHeaderField("X-Vigil-Error").value_or("");
        }
        done->set_value(answer);
      });
  task->resume();
  auto future = done->get_future();
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    // On timeout the answer is a default RawAnswer: status 0, empty reason, no error.
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

}  // namespace testsupport
