/*
 * Adds the user's name and e-mail to each report, encodes all the reports as one sorted-key JSON
 * document and wraps it in a multipart body. It then gzips the whole body and posts it through
 * frcrash_sendReportPost. Every property is read and written under one mutex, and filterReports
 * reads each one through its getter at the start of a send, so a setter that runs during a send
 * only affects later sends. The pending reachability operation is stored on the sink, which keeps
 * the send alive until it goes out.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkLaurel.h"

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportPost.h"

using fnd::Value;

namespace {

// Both the constructor and setUserName pass through here, so userName_ is never empty.
std::string nameOrUnknown(const std::optional<std::string>& name) {
  return name && !name->empty() ? *name : "unknown";
}

}  // namespace

FRCrashReportSinkLaurel::FRCrashReportSinkLaurel(std::optional<fnd::URL> url,
                                                 std::optional<std::string> userName,
                                                 std::optional<std::string> userEmail)
    : url_(std::move(url)), userName_(nameOrUnknown(userName)), userEmail_(std::move(userEmail)) {}

std::shared_ptr<FRCrashReportSinkLaurel> FRCrashReportSinkLaurel::sinkWithURL(
    std::optional<fnd::URL> url, std::optional<std::string> userName,
    std::optional<std::string> userEmail) {
  return std::make_shared<FRCrashReportSinkLaurel>(std::move(url), std::move(userName),
                                                   std::move(userEmail));
}

std::optional<fnd::URL> FRCrashReportSinkLaurel::url() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}
void FRCrashReportSinkLaurel::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::move(url);
}
std::string FRCrashReportSinkLaurel::userName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userName_;
}
void FRCrashReportSinkLaurel::setUserName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> guard(lock_);
  userName_ = nameOrUnknown(name);
}
std::optional<std::string> FRCrashReportSinkLaurel::userEmail() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userEmail_;
}
void FRCrashReportSinkLaurel::setUserEmail(std::optional<std::string> email) {
  std::lock_guard<std::mutex> guard(lock_);
  userEmail_ = std::move(email);
}
std::shared_ptr<FRReachableOperationFRCrash> FRCrashReportSinkLaurel::reachableOperation() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reachableOperation_;
}
void FRCrashReportSinkLaurel::setReachableOperation(
    std::shared_ptr<FRReachableOperationFRCrash> operation) {
  std::lock_guard<std::mutex> guard(lock_);
  reachableOperation_ = std::move(operation);
}
std::string FRCrashReportSinkLaurel::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return additionalCABundlePath_;
}
void FRCrashReportSinkLaurel::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  additionalCABundlePath_ = std::move(path);
}

void FRCrashReportSinkLaurel::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  std::optional<fnd::URL> target = url();
  if (!target) {
    frcrash_callCompletion(onCompletion, reports, false,
                           errorWithDomain(kClassName, 0, "url was nil"));
    return;
  }
  Value name(userName());
  std::optional<std::string> email = userEmail();
  // The reports are edited in place below, so an immutable array is copied first. The caller's
  // original stays untouched, and it is what the failure paths hand back.
  Value sent = reports.isMutable() ? reports : reports.mutableCopy();
  for (size_t i = 0; i < sent.count(); i++) {
    Value report = sent.at(i);
    // Entries that are not dictionaries are sent as they are, with no user data.
    if (!report.isDictionary()) continue;
    // A dictionary that cannot be edited is replaced in the array by a mutable copy, so the edits
    // below land in what is sent.
    if (!report.isMutable()) {
      report = report.mutableCopy();
      sent.replace(i, report);
    }
    // The "user" section is replaced by a fresh dictionary when it is missing or of another type,
    // and copied when it is immutable. Any keys it already held, other than name and email, are
    // kept.
    Value user = report["user"];
    if (!user.isDictionary()) {
      user = Value::dictionary();
      report.set("user", user);
    } else if (!user.isMutable()) {
      user = user.mutableCopy();
      report.set("user", user);
    }
    user.set("name", name);
    user.set("email", email ? Value(*email) : Value());
  }

  fnd::OptionalError error;
  Value json = FRJSONCodec::encode(sent, FRJSONEncodeOptionSorted, &error);
  // A none result or any error stops the send, and the completion gets the caller's unmodified
  // reports.
  if (json.isNone() || error) {
    frcrash_callCompletion(onCompletion, reports, false, error);
    return;
  }
  FRHTTPMultipartPostBody body;
  body.appendData(json.bytes(), "reports", "application/json", "reports.json");
  // The whole multipart body is compressed, boundaries included, which is why the request declares
  // Content-Encoding: gzip below.
  std::optional<fnd::Bytes> compressed = gzippedWithCompressionLevel(body.data(), -1, &error);
  if (!compressed) {
    frcrash_callCompletion(onCompletion, reports, false, error);
    return;
  }
  // This sink always waits for reachability; the Wren sink instead reads the choice from a
  // property.
  FRCrashReportPost post{kClassName, frcrash_reportPostRequest(*target), additionalCABundlePath(),
                         true};
  post.request.setHTTPBody(std::move(compressed));
  post.request.setValue(body.contentType(), "Content-Type");
  post.request.setValue("FRCrashReporter", "User-Agent");
  post.request.setValue("gzip", "Content-Encoding");
  // The returned operation replaces any earlier one, and holding it keeps the pending send alive.
  setReachableOperation(
      frcrash_sendReportPost(std::move(post), std::move(sent), std::move(onCompletion)));
}
