/*
 * Posts reports over HTTP and turns the result into a filter completion that always carries the
 * reports it was given. frcrash_reportPostRequest builds the request. frcrash_sendReportPost
 * either sends at once or hands the send to a reachability operation on the request's host. send's
 * three callbacks map a success answer, an HTTP failure and a transport error to completions. Only
 * a success answer from the very address posted to completes true.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportPost.h"

#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRHTTPRequestSender.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/URLSession.h"

namespace {

// The same resource: a default port and a missing path are already normalised by the parser.
bool sameAddress(const fnd::URL& a, const fnd::URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.path() == b.path() && a.query() == b.query();
}

void send(const FRCrashReportPost& post, const fnd::Value& reports,
          const FRCrashFilterCompletion& onCompletion) {
  fnd::URLSessionConfiguration configuration =
      fnd::URLSessionConfiguration::defaultSessionConfiguration();
  if (!post.additionalCABundlePath.empty()) {
    configuration.setAdditionalCABundlePath(post.additionalCABundlePath);
  }
  FRHTTPRequestSender sender(configuration);
  fnd::URL posted = post.request.url();
  std::string domain = post.sinkClassName;
  sender.sendRequest(
      post.request,
      [reports, onCompletion, posted, domain](fnd::URLResponsePtr response, fnd::Bytes) {
        // A success answer whose final address differs completes false, so the caller keeps the
        // reports. The status code is used as the error code.
        if (!sameAddress(response->url(), posted)) {
          // Stored by whoever the redirect named, if by anyone: not by the server posted to.
          std::string from = response->url().absoluteString();
          FRLOGOBJ_ERROR("%@: the answer came from %@, not from %@; reports kept", domain, from,
                         posted.absoluteString());
          frcrash_callCompletion(
              onCompletion, reports, false,
              errorWithDomain(domain, response->statusCode(), "Redirected to %@", from));
          return;
        }
        frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
      },
      [reports, onCompletion, domain](fnd::URLResponsePtr response, fnd::Bytes body) {
        // The body goes through stringifyObject, so a body that is not valid UTF-8 still becomes
        // readable error text.
        std::string text = FRCrashReportFilterStringify::stringifyObject(fnd::Value::data(body));
        frcrash_callCompletion(onCompletion, reports, false,
                               errorWithDomain(domain, response->statusCode(), "%@", text));
      },
      [reports, onCompletion](fnd::Error error) {
        // A transport error is passed on unchanged.
        frcrash_callCompletion(onCompletion, reports, false, std::move(error));
      });
}

}  // namespace

fnd::URLRequest frcrash_reportPostRequest(const fnd::URL& url) {
  // Local cached data is ignored, and the timeout is 15.
  fnd::URLRequest request(url, fnd::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 15);
  request.setHTTPMethod("POST");
  return request;
}

std::shared_ptr<FRReachableOperationFRCrash> frcrash_sendReportPost(
    FRCrashReportPost post, fnd::Value reports, FRCrashFilterCompletion onCompletion) {
  // nullptr tells the caller that the send has already started and that no operation waits.
  if (!post.waitUntilReachable) {
    send(post, reports, onCompletion);
    return nullptr;
  }
  std::string host = post.request.url().host();
  // The closure copies post, reports and the completion, so they are still there when the host
  // becomes reachable.
  auto operation = FRReachableOperationFRCrash::operationWithHost(
      host, true, [post, reports, onCompletion] { send(post, reports, onCompletion); });
  if (!operation->reachability()) {
    // The send could never happen; say so rather than leave the caller waiting for ever.
    fnd::Error error =
        errorWithDomain(post.sinkClassName, 0, "Cannot watch the reachability of %@", host);
    // The completion is posted to the main queue rather than called here, so it runs after this
    // function has returned nullptr.
    fnd::DispatchQueue::main().async([reports, onCompletion, error] {
      frcrash_callCompletion(onCompletion, reports, false, error);
    });
    return nullptr;
  }
  return operation;
}
