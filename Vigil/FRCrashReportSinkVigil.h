// The report sink that delivers to a Vigil project: every stored report becomes one event and one
// authenticated request; the requests wait until the Vigil host is reachable (and until any wait
// the host asked for with Retry-After in this process has passed, without holding a thread), then
// go out in parallel on one URL session, and the completion comes once, after the last answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "Vigil/ReportInterpreter.h"
#include "platform/foundation/Value.h"

class FRCrashReportSinkVigil : public FRCrashReportFilter,
                               public std::enable_shared_from_this<FRCrashReportSinkVigil> {
 public:
  static std::shared_ptr<FRCrashReportSinkVigil> sinkWithDsn(std::optional<std::string> dsn);
  explicit FRCrashReportSinkVigil(std::optional<std::string> dsn) : dsn_(std::move(dsn)) {}

  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet() { return shared_from_this(); }

  // Completes with (the input reports, true, none) when the server stored every event. Otherwise
  // stops with (the reports whose events were stored, false, the last error received, marked as
  // a delivery answer: frcrash_deliveryError), so that exactly those are deleted and the others
  // kept: an answer other than 2xx (VigilAnswer.h), a transport failure, or a report that could
  // not be made into an event. Each report not delivered is logged with what the server answered.
  // An unusable DSN completes at once with completed false and the reason; nothing is thrown.
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

  fnd::Value convertReport(const fnd::Value& report) const;
  fnd::Value getInterfaces(const ReportInterpreter& interpreter) const;

  std::optional<std::string> dsn() const;
  void setDsn(std::optional<std::string> dsn);
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation() const;
  void setReachableOperation(std::shared_ptr<FRReachableOperationFRCrash> operation);
  // A PEM file of extra CA certificates the sends trust (a local server with a certificate of
  // its own); empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> dsn_;
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation_;
  std::string additionalCABundlePath_;
};
