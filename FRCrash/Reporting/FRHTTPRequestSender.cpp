/*
 * Sends a request synchronously on a global background queue and passes the outcome to
 * handleResponse. handleResponse judges it and posts at most one callback to the main queue. The
 * request and a copy of the session configuration are captured in the block, so the sender need
 * not outlive the call.
 */
#include "FRCrash/Reporting/FRHTTPRequestSender.h"

#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "platform/foundation/Dispatch.h"

FRHTTPRequestSender::FRHTTPRequestSender()
    : configuration_(fnd::URLSessionConfiguration::defaultSessionConfiguration()) {}

FRHTTPRequestSender::FRHTTPRequestSender(fnd::URLSessionConfiguration configuration)
    : configuration_(std::move(configuration)) {}

std::shared_ptr<FRHTTPRequestSender> FRHTTPRequestSender::sender() {
  return std::make_shared<FRHTTPRequestSender>();
}

void FRHTTPRequestSender::sendRequest(fnd::URLRequest request, ResponseCallback onSuccess,
                                      ResponseCallback onFailure, ErrorCallback onError) const {
  // Set here, after the caller built the request, so that no caller setting can turn redirects or
  // full answer bodies back on.
  request.setFollowsRedirects(false);
  request.setMaximumResponseBodyLength(kMaximumAnswerLength);
  fnd::DispatchQueue::global(fnd::QueuePriority::Default)
      .async([request = std::move(request), configuration = configuration_,
              onSuccess = std::move(onSuccess), onFailure = std::move(onFailure),
              onError = std::move(onError)]() mutable {
        fnd::URLResponsePtr response;
        fnd::OptionalError error;
        std::optional<fnd::Bytes> data =
            fnd::URLConnection::sendSynchronousRequest(request, &response, &error, configuration);
        handleResponse(std::move(response), std::move(data), std::move(error), std::move(onSuccess),
                       std::move(onFailure), std::move(onError));
      });
}

void FRHTTPRequestSender::handleResponse(fnd::URLResponsePtr response,
                                         std::optional<fnd::Bytes> data, fnd::OptionalError error,
                                         ResponseCallback onSuccess, ResponseCallback onFailure,
                                         ErrorCallback onError) {
  // A transport error wins. Only when there is none does a missing or non-HTTP response become an
  // error.
  if (!error) {
    if (!response) {
      error = errorWithDomain("FRHTTPRequestSender", 0, "Response was nil");
    } else if (!response->isHTTP()) {
      error = errorWithDomain("FRHTTPRequestSender", 0,
                              "Response was of type %@. Expected NSHTTPURLResponse",
                              response->typeName());
    }
  }
  auto& main = fnd::DispatchQueue::main();
  if (error) {
    if (onError) main.async([onError = std::move(onError), e = std::move(*error)] { onError(e); });
    return;
  }
  int status = response->statusCode();
  // Only logged: a 3xx status is outside 200-299, so it still goes to onFailure below.
  if (status >= 300 && status <= 399) {
    FRLOGOBJ_ERROR("%@ answered %d, a redirect to %@, which was not followed.",
                   response->url().absoluteString(), status,
                   response->valueForHTTPHeaderField("Location").value_or("(no address)"));
  }
  // A reference, so the chosen callback is moved into the block, and the other one is destroyed
  // when this call returns.
  ResponseCallback& callback = status >= 200 && status <= 299 ? onSuccess : onFailure;
  if (callback) {
    main.async([callback = std::move(callback), response = std::move(response),
                body = std::move(data).value_or(fnd::Bytes())]() mutable {
      callback(std::move(response), std::move(body));
    });
  }
}
