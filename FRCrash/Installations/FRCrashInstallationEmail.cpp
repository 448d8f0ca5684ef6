/*
 * Sets up delivery by e-mail with three required properties: recipients, subject and filenameFmt.
 * The constructor derives a subject and per-style file name formats from the bundle name, so only
 * recipients is left to set. Each property sits behind propertyLock_. sink() builds the mail sink
 * from the current values on every send, and valueForProperty exposes the properties by name for
 * the base class's validation.
 */
#include "FRCrash/Installations/FRCrashInstallationEmail.h"

#include "FRCrash/Reporting/Sinks/FRCrashReportSinkEMail.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"

FRCrashInstallationEmail::FRCrashInstallationEmail()
    : FRCrashInstallation({"recipients", "subject", "filenameFmt"}) {
  fnd::Value name = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(fnd::kCFBundleNameKey);
  subject_ = fnd::format("Crash Report (%@)", name);
  defaultFilenameFormats_ = {
      {ReportStyleApple, fnd::format("crash-report-%@-%%d.txt.gz", name)},
      {ReportStyleJSON, fnd::format("crash-report-%@-%%d.json.gz", name)},
  };
  // Sets the style and the JSON default file name format.
  setReportStyle(ReportStyleJSON, true);
}

std::shared_ptr<FRCrashInstallationEmail> FRCrashInstallationEmail::sharedInstance() {
  static std::shared_ptr<FRCrashInstallationEmail> instance =
      std::make_shared<FRCrashInstallationEmail>();
  return instance;
}

std::shared_ptr<FRCrashReportFilter> FRCrashInstallationEmail::sink() const {
  auto sink = FRCrashReportSinkEMail::sinkWithRecipients(
      recipients().value_or(std::vector<std::string>()), subject(), message(), filenameFmt());
  switch (reportStyle()) {
    case ReportStyleJSON:
      return sink->defaultCrashReportFilterSet();
    case ReportStyleApple:
      return sink->defaultCrashReportFilterSetAppleFmt();
    // A style outside the enum gets the bare sink with no default filters.
    default:
      return sink;
  }
}

std::optional<std::vector<std::string>> FRCrashInstallationEmail::recipients() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return recipients_;
}
void FRCrashInstallationEmail::setRecipients(std::optional<std::vector<std::string>> recipients) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  recipients_ = std::move(recipients);
}
std::optional<std::string> FRCrashInstallationEmail::subject() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return subject_;
}
void FRCrashInstallationEmail::setSubject(std::optional<std::string> subject) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  subject_ = std::move(subject);
}
std::optional<std::string> FRCrashInstallationEmail::message() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return message_;
}
void FRCrashInstallationEmail::setMessage(std::optional<std::string> message) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  message_ = std::move(message);
}
std::optional<std::string> FRCrashInstallationEmail::filenameFmt() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return filenameFmt_;
}
void FRCrashInstallationEmail::setFilenameFmt(std::optional<std::string> format) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  filenameFmt_ = std::move(format);
}
int32_t FRCrashInstallationEmail::reportStyle() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return reportStyle_;
}
void FRCrashInstallationEmail::setReportStyle(int32_t style) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  reportStyle_ = style;
}
void FRCrashInstallationEmail::setReportStyle(int32_t style, bool useDefaultFilenameFormat) {
  // Style and format are set under two separate locks, not as one step.
  setReportStyle(style);
  if (useDefaultFilenameFormat) {
    auto found = defaultFilenameFormats_.find(style);
    // A style with no default format clears filenameFmt, and validation then reports it as nil.
    setFilenameFmt(found == defaultFilenameFormats_.end() ? std::nullopt
                                                          : std::optional(found->second));
  }
}

fnd::Value FRCrashInstallationEmail::valueForProperty(std::string_view propertyName,
                                                      bool* exists) const {
  auto text = [](const std::optional<std::string>& value) {
    return value ? fnd::Value(*value) : fnd::Value();
  };
  *exists = true;
  if (propertyName == "recipients") {
    std::optional<std::vector<std::string>> list = recipients();
    // Unset recipients give none, which fails validation as nil. An empty list gives an empty
    // array, which passes.
    if (!list) return fnd::Value();
    fnd::Value array = fnd::Value::array();
    for (const std::string& recipient : *list) array.append(fnd::Value(recipient));
    return array;
  }
  if (propertyName == "subject") return text(subject());
  if (propertyName == "message") return text(message());
  if (propertyName == "filenameFmt") return text(filenameFmt());
  // reportStyle always has a value, so it is never nil.
  if (propertyName == "reportStyle") return fnd::Value(reportStyle());
  return FRCrashInstallation::valueForProperty(propertyName, exists);
}
