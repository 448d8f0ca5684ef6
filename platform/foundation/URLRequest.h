// A URL request (method, headers, body, cache policy, time-out) and the response a URL session
// hands back (status, headers, expected length).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

namespace fnd {

// The numbers are the ones callers pass around (1 is "reload, ignoring any local cache").
enum class URLRequestCachePolicy : int {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60.0;

  explicit URLRequest(
      URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
      double timeoutInterval = kDefaultTimeoutInterval);

  const URL& url() const { return url_; }
  void setURL(URL url) { url_ = std::move(url); }
  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }
  // Seconds without any data arriving after which the request fails with a time-out.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }
  const std::optional<Bytes>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Bytes> body) { body_ = std::move(body); }

  // Header fields in the order they were first set; names compare without regard to case.
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  // Sets (replaces) a field; an empty optional removes it.
  void setValue(std::optional<std::string> value, std::string_view field);
  // Adds to a field, joining with "," as HTTP allows.
  void addValue(std::string_view value, std::string_view field);
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;

  // Whether a redirect answer is followed (to HTTPS addresses only; true unless set). A request
  // that does not follow gets the redirect answer itself (status 3xx, Location header): nothing
  // of the request, its headers or its body, goes to the address it names.
  bool followsRedirects() const { return followsRedirects_; }
  void setFollowsRedirects(bool follows) { followsRedirects_ = follows; }
  // The most bytes of the answer's body that are read and kept; 0 (the default): no limit. A
  // longer body is cut there: the rest is not read, and the request still succeeds with the
  // status, the headers and the first bytes (for requests that need no more than a reason text).
  int64_t maximumResponseBodyLength() const { return maximumResponseBodyLength_; }
  void setMaximumResponseBodyLength(int64_t bytes) { maximumResponseBodyLength_ = bytes; }

 private:
  URL url_;
  URLRequestCachePolicy cachePolicy_;
  double timeoutInterval_;
  std::string method_ = "GET";
  std::optional<Bytes> body_;
  HTTPHeaderFields headers_;
  bool followsRedirects_ = true;
  int64_t maximumResponseBodyLength_ = 0;
};

// What the server answered. For http(s) URLs it is an HTTP response (status and headers); for
// other schemes (file URLs) only the URL and the expected length are known.
class URLResponse {
 public:
  URLResponse(URL url, int64_t expectedContentLength, bool isHTTP = false, int statusCode = 0,
              HTTPHeaderFields headers = {});

  const URL& url() const { return url_; }
  // The Content-Length the server announced, -1 when it announced none.
  int64_t expectedContentLength() const { return expectedContentLength_; }
  // Without parameters ("text/html; charset=utf-8" gives "text/html"); empty when unknown.
  std::string MIMEType() const;

  bool isHTTP() const { return isHTTP_; }
  // 0 for a response that is not an HTTP response.
  int statusCode() const { return statusCode_; }
  // Header fields as received (a repeated field keeps its last value).
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;

  // The class name callers print when they expected an HTTP response.
  const char* typeName() const { return isHTTP_ ? "NSHTTPURLResponse" : "NSURLResponse"; }
  // The text form that "%@" prints: URL, status code and headers.
  std::string description() const;

 private:
  URL url_;
  int64_t expectedContentLength_;
  bool isHTTP_;
  int statusCode_;
  HTTPHeaderFields headers_;
};

using URLResponsePtr = std::shared_ptr<const URLResponse>;

}  // namespace fnd
