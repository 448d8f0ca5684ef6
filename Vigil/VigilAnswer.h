// What a Vigil server's answer to one store request means for the event it carried: stored, or
// not stored and why. Only a 2xx answer means the server stored the event; every other outcome is
// an error that says what the server answered, so that the report is kept:
//
//   - a transport failure (no answer): the URL session's error, unchanged;
//   - a redirect (3xx): never followed (the request carries the project's secret, and a POST
//     turned into a GET by a 301 or 302 would be judged by another resource); the error names the
//     address it pointed to;
//   - 401, 403 (keys, secret or the clock outside the server's window), 408, 429 (rate limiting)
//     and every 5xx: the server may store the event later;
//   - any other 4xx: a final refusal of the event itself, with the server's reason.
//
// HTTP answers give errors of domain kVigilSendErrorDomain whose code is the status, whose
// description names the server, the status and the server's reason (its X-Vigil-Error header, the
// "error" of a JSON body, or the body's text), and whose userInfo holds the keys below.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLRequest.h"
#include "platform/foundation/Value.h"

// userInfo keys of an HTTP answer's error.
// The status (a number).
inline constexpr const char* kVigilStatusKey = "VigilStatus";
// The server's reason text; absent when it gave none.
inline constexpr const char* kVigilReasonKey = "VigilReason";
// Seconds the server asked to wait before the next send (its Retry-After); absent when it did not.
inline constexpr const char* kVigilRetryAfterKey = "VigilRetryAfter";
// Where a redirect answer pointed (its Location); only for 3xx.
inline constexpr const char* kVigilRedirectLocationKey = "VigilRedirectLocation";
// True for a final refusal of the event (a 4xx other than 401, 403, 408 and 429).
inline constexpr const char* kVigilRefusedKey = "VigilRefused";

// The most bytes of an answer's body a store request reads: enough for a reason text.
inline constexpr int64_t kVigilMaximumAnswerLength = 8192;
// The longest reason text kept from an answer.
inline constexpr size_t kVigilMaximumReasonLength = 300;

namespace VigilAnswer {

// None when the server stored the event; otherwise the error described above. `url` is the store
// endpoint the request went to.
fnd::OptionalError judge(const fnd::URL& url, const std::optional<fnd::Bytes>& body,
                         const fnd::URLResponsePtr& response, const fnd::OptionalError& error);

// True for the statuses after which the same event would be refused again.
bool isFinalRefusal(int status);

// The server's reason as one printable line of at most kVigilMaximumReasonLength bytes; empty when
// it gave none.
std::string reasonText(const fnd::URLResponse& response, const std::optional<fnd::Bytes>& body);

// The wait a Retry-After header asks for, in seconds from `now` (0 for a date already past); none
// when the header is absent or unreadable. Both forms are read: delta seconds and an HTTP date.
std::optional<double> retryAfterSeconds(const fnd::URLResponse& response, std::time_t now);

}  // namespace VigilAnswer
