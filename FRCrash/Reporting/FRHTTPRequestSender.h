// Sends one HTTP request off the main thread and reports how it went on the main thread:
// success (status 200-299) or failure (any other status) with the response and its body, or an
// error when no HTTP answer came. Each call is one blocking request on a background queue, so any
// number may be under way at once. Nothing is retried.
//
// The sinks post reports through it, and a report may be deleted once its post succeeded, so a
// post is judged by the server it was addressed to and nobody else: a redirect is never followed
// (the 3xx answer is a failure, logged with the address it named), and the request's headers and
// body never reach another host. Of an answer's body only the first kMaximumAnswerLength bytes
// are read, enough for a reason text.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/URLRequest.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/Value.h"

class FRHTTPRequestSender {
 public:
  using ResponseCallback = std::function<void(fnd::URLResponsePtr response, fnd::Bytes data)>;
  using ErrorCallback = std::function<void(fnd::Error error)>;

  static constexpr int64_t kMaximumAnswerLength = 8192;

  // The default session configuration.
  FRHTTPRequestSender();
  // A configuration of the caller's (an extra trusted CA, time-outs, headers).
  explicit FRHTTPRequestSender(fnd::URLSessionConfiguration configuration);
  static std::shared_ptr<FRHTTPRequestSender> sender();

  // Returns at once. Absent callbacks are skipped. The request is sent without following
  // redirects and with its answer's body capped, whatever it asked for.
  void sendRequest(fnd::URLRequest request, ResponseCallback onSuccess, ResponseCallback onFailure,
                   ErrorCallback onError) const;

  // Judges the outcome of a finished request and posts the matching callback to the main queue. A
  // redirect answer is logged with the address it named.
  static void handleResponse(fnd::URLResponsePtr response, std::optional<fnd::Bytes> data,
                             fnd::OptionalError error, ResponseCallback onSuccess,
                             ResponseCallback onFailure, ErrorCallback onError);

  const fnd::URLSessionConfiguration& configuration() const { return configuration_; }

 private:
  fnd::URLSessionConfiguration configuration_;
};
