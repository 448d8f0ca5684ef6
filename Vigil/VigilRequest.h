// The DSN of a Vigil project, and one authenticated, gzip-compressed POST of one event to the
// project's store endpoint, whose answer is reduced to "stored" or an error (VigilAnswer.h).
//
// The DSN must be an https URL: the request carries the project's secret key in a header, so a
// plain-http DSN is refused when it is validated, and the request follows no redirect at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLRequest.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/Value.h"

// An unusable DSN or a missing event: a fault of the caller's configuration or code. what() is
// the reason text.
class VigilInvalidArgumentException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The fixed parts of every request.
inline constexpr const char* kVigilProtocolVersion = "7";
inline constexpr const char* kVigilClientVersion = "1.1.0";
inline constexpr const char* kVigilAuthHeader = "X-Vigil-Auth";
inline constexpr const char* kVigilUserAgent = "FRCrashReporter";
inline constexpr double kVigilRequestTimeout = 15.0;
// The error domain of a send that the server answered with a status other than 2xx.
inline constexpr const char* kVigilSendErrorDomain = "newSendTaskWithReport";

class VigilRequest {
 public:
  // (error or none): none when the server stored the event (2xx); else what it answered.
  using SendCompletion = std::function<void(const fnd::OptionalError& error)>;

  // The DSN without surrounding white space and line breaks. Throws VigilInvalidArgumentException
  // with the reason when it is unusable (absent, no https scheme, no host, no keys, no project).
  static std::string cleanupDSN(const std::optional<std::string>& dsn);

  // A request for one event, or none when the event cannot be serialised. Throws
  // VigilInvalidArgumentException for an unusable DSN and for an absent event ("Report is nil").
  static std::shared_ptr<VigilRequest> requestWithDSN(const std::optional<std::string>& dsn,
                                                      const fnd::Value& report);
  static std::shared_ptr<VigilRequest> initWithDSN(const std::optional<std::string>& dsn,
                                                   const fnd::Value& report) {
    return requestWithDSN(dsn, report);
  }

  // A data task for the request, created but not started. The completion runs once, on the
  // session's delegate queue.
  std::shared_ptr<fnd::URLSessionDataTask> newSendTaskWithSession(
      const std::shared_ptr<fnd::URLSession>& session, SendCompletion onCompletion) const;

  const fnd::URL& url() const { return url_; }
  const fnd::URLRequest& request() const { return request_; }

  // The X-Vigil-Auth value for the given keys at the given time (seconds since 1970).
  static std::string authHeader(std::string_view publicKey, std::string_view secretKey,
                                int32_t timestamp);

 private:
  VigilRequest(fnd::URL url, fnd::URLRequest request)
      : url_(std::move(url)), request_(std::move(request)) {}
  const fnd::URL url_;
  const fnd::URLRequest request_;
};
