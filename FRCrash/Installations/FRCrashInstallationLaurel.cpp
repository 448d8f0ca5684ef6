/*
 * Sets up delivery to a Laurel server, with "url" as the one required property. The URL, user
 * name, e-mail and CA bundle path are each held under propertyLock_. sink() reads them on every
 * send to build the Laurel sink. valueForProperty lets the base class's validation check the URL
 * by name, and it also exposes the name and e-mail.
 */
#include "FRCrash/Installations/FRCrashInstallationLaurel.h"

#include "FRCrash/Reporting/Sinks/FRCrashReportSinkLaurel.h"

FRCrashInstallationLaurel::FRCrashInstallationLaurel() : FRCrashInstallation({"url"}) {}

std::shared_ptr<FRCrashInstallationLaurel> FRCrashInstallationLaurel::sharedInstance() {
  static std::shared_ptr<FRCrashInstallationLaurel> instance =
      std::make_shared<FRCrashInstallationLaurel>();
  return instance;
}

std::optional<fnd::URL> FRCrashInstallationLaurel::url() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return url_;
}
void FRCrashInstallationLaurel::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  url_ = std::move(url);
}
std::optional<std::string> FRCrashInstallationLaurel::userName() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return userName_;
}
void FRCrashInstallationLaurel::setUserName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  userName_ = std::move(name);
}
std::optional<std::string> FRCrashInstallationLaurel::userEmail() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return userEmail_;
}
void FRCrashInstallationLaurel::setUserEmail(std::optional<std::string> email) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  userEmail_ = std::move(email);
}
std::string FRCrashInstallationLaurel::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return additionalCABundlePath_;
}
void FRCrashInstallationLaurel::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  additionalCABundlePath_ = std::move(path);
}

std::shared_ptr<FRCrashReportFilter> FRCrashInstallationLaurel::sink() const {
  // The values are read one at a time, each under its own lock.
  auto sink = FRCrashReportSinkLaurel::sinkWithURL(url(), userName(), userEmail());
  // An empty path leaves only the system's store.
  sink->setAdditionalCABundlePath(additionalCABundlePath());
  // Wraps the sink's default filter set in a one-element pipeline.
  return FRCrashReportFilterPipeline::filterWithFilters({sink->defaultCrashReportFilterSet()});
}

fnd::Value FRCrashInstallationLaurel::valueForProperty(std::string_view propertyName,
                                                       bool* exists) const {
  auto text = [](const std::optional<std::string>& value) {
    return value ? fnd::Value(*value) : fnd::Value();
  };
  // *exists is set only for known names; other names go to the base, which sets it to false.
  if (propertyName == "url") {
    *exists = true;
    std::optional<fnd::URL> value = url();
    // The URL is exposed as its absolute string, so validation sees either text or none.
    return value ? fnd::Value(value->absoluteString()) : fnd::Value();
  }
  if (propertyName == "userName") {
    *exists = true;
    return text(userName());
  }
  if (propertyName == "userEmail") {
    *exists = true;
    return text(userEmail());
  }
  return FRCrashInstallation::valueForProperty(propertyName, exists);
}
