/*
 * Keeps the Vigil installation's DSN and CA bundle path under one lock and builds a new
 * FRCrashReportSinkVigil from them for each delivery. The constructor names "dsn" as the base
 * class's one required property, and valueForProperty answers for it by name.
 */
#include "Vigil/FRCrashInstallationVigil.h"

#include "Vigil/FRCrashReportSinkVigil.h"
#include "Vigil/VigilRequest.h"

FRCrashInstallationVigil::FRCrashInstallationVigil() : FRCrashInstallation({"dsn"}) {}

std::shared_ptr<FRCrashReportFilter> FRCrashInstallationVigil::sink() const {
  auto sink = FRCrashReportSinkVigil::sinkWithDsn(dsn());
  sink->setAdditionalCABundlePath(additionalCABundlePath());
  // The sink's default filter set is the sink itself.
  return sink->defaultCrashReportFilterSet();
}

std::optional<std::string> FRCrashInstallationVigil::dsn() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return dsn_;
}

void FRCrashInstallationVigil::setDsn(std::optional<std::string> dsn) {
  // Checked here, where the fault can be named to the caller that made it, and not at each send.
  if (dsn) dsn = VigilRequest::cleanupDSN(dsn);
  // The lock is taken only after cleanupDSN, so a DSN it throws on never reaches dsn_ and no lock
  // is held while it throws.
  std::lock_guard<std::mutex> guard(propertyLock_);
  dsn_ = std::move(dsn);
}

std::string FRCrashInstallationVigil::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return additionalCABundlePath_;
}

void FRCrashInstallationVigil::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  additionalCABundlePath_ = std::move(path);
}

fnd::Value FRCrashInstallationVigil::valueForProperty(std::string_view propertyName,
                                                      bool* exists) const {
  if (propertyName == "dsn") {
    *exists = true;
    std::optional<std::string> value = dsn();
    // A cleared DSN is answered as an empty Value, while exists is still set true.
    return value ? fnd::Value(*value) : fnd::Value();
  }
  return FRCrashInstallation::valueForProperty(propertyName, exists);
}
