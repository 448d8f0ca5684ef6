/*
 * Encodes all the reports, unchanged, as one sorted-key JSON document. It places that document as
 * the single part of a multipart body and posts it through frcrash_sendReportPost, always waiting
 * for reachability. The URL, the CA bundle path and the pending operation share one mutex, and
 * filterReports reads each of them once, through its getter, at the start of a send.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkStandard.h"

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportPost.h"

std::shared_ptr<FRCrashReportSinkStandard> FRCrashReportSinkStandard::sinkWithURL(
    std::optional<fnd::URL> url) {
  return std::make_shared<FRCrashReportSinkStandard>(std::move(url));
}

std::optional<fnd::URL> FRCrashReportSinkStandard::url() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}
void FRCrashReportSinkStandard::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::move(url);
}
std::shared_ptr<FRReachableOperationFRCrash> FRCrashReportSinkStandard::reachableOperation() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reachableOperation_;
}
void FRCrashReportSinkStandard::setReachableOperation(
    std::shared_ptr<FRReachableOperationFRCrash> operation) {
  std::lock_guard<std::mutex> guard(lock_);
  reachableOperation_ = std::move(operation);
}
std::string FRCrashReportSinkStandard::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return additionalCABundlePath_;
}
void FRCrashReportSinkStandard::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  additionalCABundlePath_ = std::move(path);
}

void FRCrashReportSinkStandard::filterReports(fnd::Value reports,
                                              FRCrashFilterCompletion onCompletion) {
  // The URL is read once, so a setUrl that runs during a send cannot change that send's target.
  std::optional<fnd::URL> target = url();
  if (!target) {
    frcrash_callCompletion(onCompletion, reports, false,
                           errorWithDomain(kClassName, 0, "url was nil"));
    return;
  }
  fnd::OptionalError error;
  // When encoding fails, no request is built, and the completion gets the error that the encoder
  // set.
  fnd::Value json = FRJSONCodec::encode(reports, FRJSONEncodeOptionSorted, &error);
  if (json.isNone() || error) {
    frcrash_callCompletion(onCompletion, reports, false, error);
    return;
  }
  FRHTTPMultipartPostBody body;
  body.appendData(json.bytes(), "reports", "application/json", "reports.json");
  // The request starts from the shared POST template, and only the body and the headers below are
  // added. There is no Content-Encoding header because the body goes out uncompressed.
  FRCrashReportPost post{kClassName, frcrash_reportPostRequest(*target), additionalCABundlePath(),
                         true};
  post.request.setHTTPBody(body.data());
  post.request.setValue(body.contentType(), "Content-Type");
  post.request.setValue("FRCrashReporter", "User-Agent");
  // The result is stored even when no operation is returned, replacing any earlier one; dropping a
  // pending operation cancels its send.
  setReachableOperation(
      frcrash_sendReportPost(std::move(post), std::move(reports), std::move(onCompletion)));
}
