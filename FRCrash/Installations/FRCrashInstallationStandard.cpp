/*
 * Sets up delivery to a standard server, with "url" as the one required property. The URL and CA
 * bundle path are held under propertyLock_. sink() reads both on every send to build the standard
 * sink, and valueForProperty exposes the URL by name for the base class's validation.
 */
#include "FRCrash/Installations/FRCrashInstallationStandard.h"

#include "FRCrash/Reporting/Sinks/FRCrashReportSinkStandard.h"

FRCrashInstallationStandard::FRCrashInstallationStandard() : FRCrashInstallation({"url"}) {}

std::shared_ptr<FRCrashInstallationStandard> FRCrashInstallationStandard::sharedInstance() {
  static std::shared_ptr<FRCrashInstallationStandard> instance =
      std::make_shared<FRCrashInstallationStandard>();
  return instance;
}

std::optional<fnd::URL> FRCrashInstallationStandard::url() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return url_;
}
void FRCrashInstallationStandard::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  url_ = std::move(url);
}
std::string FRCrashInstallationStandard::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return additionalCABundlePath_;
}
void FRCrashInstallationStandard::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  additionalCABundlePath_ = std::move(path);
}

std::shared_ptr<FRCrashReportFilter> FRCrashInstallationStandard::sink() const {
  // A none URL is passed on as is. Validation stops a send before this point when url is unset.
  auto sink = FRCrashReportSinkStandard::sinkWithURL(url());
  sink->setAdditionalCABundlePath(additionalCABundlePath());
  return FRCrashReportFilterPipeline::filterWithFilters({sink->defaultCrashReportFilterSet()});
}

fnd::Value FRCrashInstallationStandard::valueForProperty(std::string_view propertyName,
                                                         bool* exists) const {
  // Only "url" is known here; any other name goes to the base, which reports it as missing.
  if (propertyName == "url") {
    *exists = true;
    std::optional<fnd::URL> value = url();
    return value ? fnd::Value(value->absoluteString()) : fnd::Value();
  }
  return FRCrashInstallation::valueForProperty(propertyName, exists);
}
