#include "Vigil/FRCrashReportSinkVigil.h"

#include <cstdint>
#include <vector>

#include "FRCrash/Reporting/FRReachabilityFRCrash.h"
#include "Vigil/VigilEvent.h"
#include "Vigil/VigilRequest.h"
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

// What the answers of one run add up to. Every task completion arrives on the session's one
// serial delegate queue, so the counter and the slot need no lock of their own.
struct SendRun {
  int32_t pending = 0;
  fnd::OptionalError lastError;
};

}  // namespace

void FRCrashReportSinkVigil::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  std::optional<std::string> sinkDsn = dsn();
  std::vector<std::shared_ptr<VigilRequest>> requests;
  try {
    for (const Value& report : reports.elements()) {
      std::shared_ptr<VigilRequest> request =
          VigilRequest::requestWithDSN(sinkDsn, convertReport(report));
      if (request) requests.push_back(std::move(request));
    }
  } catch (const VigilInvalidArgumentException& e) {
    // An unusable DSN: a fault of configuration, answered like any failure, so the pipeline hears
    // back and keeps the reports.
    fnd::consoleLog("Vigil: Reports not sent: %@", std::string(e.what()));
    frcrash_callCompletion(onCompletion, std::move(reports), false,
                           fnd::Error::withDescription("FRCrashReportSinkVigil", 0, e.what()));
    return;
  }
  if (requests.empty()) {
    frcrash_callCompletion(onCompletion, std::move(reports), true, std::nullopt);
    return;
  }

  std::string caBundle = additionalCABundlePath();
  auto block = [requests, reports, onCompletion, caBundle] {
    auto run = std::make_shared<SendRun>();
    run->pending = int32_t(requests.size());
    fnd::URLSessionConfiguration config =
        fnd::URLSessionConfiguration::defaultSessionConfiguration();
    if (!caBundle.empty()) config.setAdditionalCABundlePath(caBundle);
    std::shared_ptr<fnd::URLSession> session = fnd::URLSession::sessionWithConfiguration(config);
    for (const std::shared_ptr<VigilRequest>& request : requests) {
      auto task = request->newSendTaskWithSession(
          session, [run, reports, onCompletion](const fnd::OptionalError& error) {
            run->pending--;
            if (error) run->lastError = error;
            if (run->pending <= 0) {
              frcrash_callCompletion(onCompletion, reports, !run->lastError, run->lastError);
            }
          });
      task->resume();
    }
  };
  std::optional<std::string> host = requests.front()->url().host();
  auto operation = FRReachableOperationFRCrash::operationWithHost(host, true, block);
  if (!operation->reachability()) {
    // The block can never run: the reports stay stored for a later start.
    fnd::consoleLog("Vigil: Cannot watch the reachability of %@; reports not sent.",
                    host.value_or(""));
  }
  setReachableOperation(std::move(operation));
}
