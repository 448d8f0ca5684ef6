#include "Vigil/FRCrashReportSinkVigil.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "FRCrash/Reporting/FRReachabilityFRCrash.h"
#include "Vigil/VigilAnswer.h"
#include "Vigil/VigilEvent.h"
#include "Vigil/VigilRequest.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URLSession.h"

using fnd::Value;

std::shared_ptr<FRCrashReportSinkVigil> FRCrashReportSinkVigil::sinkWithDsn(
    std::optional<std::string> dsn) {
  return std::make_shared<FRCrashReportSinkVigil>(std::move(dsn));
}

std::optional<std::string> FRCrashReportSinkVigil::dsn() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dsn_;
}

void FRCrashReportSinkVigil::setDsn(std::optional<std::string> dsn) {
  std::lock_guard<std::mutex> guard(lock_);
  dsn_ = std::move(dsn);
}

std::shared_ptr<FRReachableOperationFRCrash> FRCrashReportSinkVigil::reachableOperation() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reachableOperation_;
}

void FRCrashReportSinkVigil::setReachableOperation(
    std::shared_ptr<FRReachableOperationFRCrash> operation) {
  std::lock_guard<std::mutex> guard(lock_);
  reachableOperation_ = std::move(operation);
}

std::string FRCrashReportSinkVigil::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return additionalCABundlePath_;
}

void FRCrashReportSinkVigil::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  additionalCABundlePath_ = std::move(path);
}

Value FRCrashReportSinkVigil::convertReport(const Value& report) const {
  return VigilEvent::convertReport(report);
}

Value FRCrashReportSinkVigil::getInterfaces(const ReportInterpreter& interpreter) const {
  return VigilEvent::getInterfaces(interpreter);
}

namespace {

// Until when each Vigil host asked not to be sent to again (its Retry-After), for the life of
// the process.
class RetryGate {
 public:
  static RetryGate& shared() {
    static RetryGate gate;
    return gate;
  }
  // Seconds still to wait before sending to the host; 0 when it may be sent to now.
  double secondsToWait(const std::string& host) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = notBefore_.find(host);
    if (it == notBefore_.end()) return 0;
    double wait =
        std::chrono::duration<double>(it->second - std::chrono::steady_clock::now()).count();
    return wait > 0 ? wait : 0;
  }
  void waitAtLeast(const std::string& host, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    std::lock_guard<std::mutex> guard(lock_);
    auto& slot = notBefore_[host];
    if (slot < until) slot = until;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> notBefore_;
};

std::string hostKey(const fnd::URL& url) {
  return url.host() + ":" + std::to_string(url.port().value_or(443));
}

fnd::Value reportID(const Value& report) {
  Value id = report["report"]["id"];
  return id.isString() ? id : Value("(no id)");
}

// One send run: the reports, one request per report (none for a report that gave none), and
// what came back. Every task completion arrives on the session's one serial delegate queue, so
// the counters need no lock of their own.
struct SendRun : std::enable_shared_from_this<SendRun> {
  Value reports;
  std::vector<std::shared_ptr<VigilRequest>> requests;
  FRCrashFilterCompletion onCompletion;
  std::string caBundle;
  std::string host;

  int32_t pending = 0;
  std::vector<bool> delivered;
  fnd::OptionalError lastError;

  // Sends, unless the host asked to wait: then later, from a timer, without holding the thread.
  void start() {
    double wait = RetryGate::shared().secondsToWait(host);
    if (wait > 0) {
      fnd::consoleLog("Vigil: The server at %@ asked to wait; sending in %.0f s.", host, wait);
      auto self = shared_from_this();
      fnd::DispatchQueue::main().asyncAfter(wait, [self] { self->start(); });
      return;
    }
    delivered.assign(requests.size(), false);
    for (const auto& request : requests) pending += request ? 1 : 0;
    fnd::URLSessionConfiguration config =
        fnd::URLSessionConfiguration::defaultSessionConfiguration();
    if (!caBundle.empty()) config.setAdditionalCABundlePath(caBundle);
    std::shared_ptr<fnd::URLSession> session = fnd::URLSession::sessionWithConfiguration(config);
    auto self = shared_from_this();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!requests[i]) continue;
      auto task = requests[i]->newSendTaskWithSession(
          session, [self, i](const fnd::OptionalError& error) { self->answered(i, error); });
      task->resume();
    }
  }

  void answered(size_t index, const fnd::OptionalError& error) {
    if (error) {
      fnd::consoleLog("Vigil: Report %@ not delivered: %@", reportID(reports.at(index)),
                      error->localizedDescription());
      Value wait = error->userInfo().get(kVigilRetryAfterKey);
      if (wait.isNumber()) RetryGate::shared().waitAtLeast(host, wait.doubleValue());
      lastError = error;
    } else {
      delivered[index] = true;
    }
    if (--pending <= 0) finish();
  }

  // Completes with every report when all were stored; otherwise stops with exactly the ones
  // stored, which the facade deletes, and the last error.
  void finish() {
    Value stored = Value::array();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (delivered[i]) stored.append(reports.at(i));
    }
    if (stored.count() == reports.count()) {
      frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
      return;
    }
    fnd::Error error = lastError ? *lastError : unsendableError();
    frcrash_callCompletion(onCompletion, stored, false, frcrash_deliveryError(error));
  }

  static fnd::Error unsendableError() {
    return fnd::Error::withDescription(
        kVigilSendErrorDomain, 0, "A report could not be made into an event: it was not sent.");
  }
};

}  // namespace

void FRCrashReportSinkVigil::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  std::optional<std::string> sinkDsn = dsn();
  auto run = std::make_shared<SendRun>();
  run->reports = reports;
  run->onCompletion = std::move(onCompletion);
  run->caBundle = additionalCABundlePath();
  std::shared_ptr<VigilRequest> first;
  try {
    for (const Value& report : reports.elements()) {
      std::shared_ptr<VigilRequest> request =
          VigilRequest::requestWithDSN(sinkDsn, convertReport(report));
      if (!request) {
        fnd::consoleLog("Vigil: Report %@ could not be made into an event; it is kept unsent.",
                        reportID(report));
      } else if (!first) {
        first = request;
      }
      run->requests.push_back(std::move(request));
    }
  } catch (const VigilInvalidArgumentException& e) {
    // An unusable DSN: a fault of configuration, answered like any failure, so the pipeline hears
    // back and keeps the reports.
    fnd::consoleLog("Vigil: Reports not sent: %@", std::string(e.what()));
    frcrash_callCompletion(run->onCompletion, run->reports, false,
                           fnd::Error::withDescription("FRCrashReportSinkVigil", 0, e.what()));
    return;
  }
  if (reports.count() == 0) {
    frcrash_callCompletion(run->onCompletion, std::move(reports), true, std::nullopt);
    return;
  }
  if (!first) {
    frcrash_callCompletion(run->onCompletion, Value::array(), false,
                           frcrash_deliveryError(SendRun::unsendableError()));
    return;
  }
  run->host = hostKey(first->url());

  std::optional<std::string> host = first->url().host();
  auto operation =
      FRReachableOperationFRCrash::operationWithHost(host, true, [run] { run->start(); });
  if (!operation->reachability()) {
    // The block can never run: the reports stay stored for a later start.
    fnd::consoleLog("Vigil: Cannot watch the reachability of %@; reports not sent.",
                    host.value_or(""));
  }
  setReachableOperation(std::move(operation));
}
