/*
 * Keeps header fields as an ordered list of name and value pairs found by a name match that
 * ignores case, for requests (which set, replace, remove or append to fields) and responses (which
 * only read them). A response also derives its MIME type from Content-Type and prints itself as
 * text.
 */
#include "platform/foundation/URLRequest.h"

#include <strings.h>

namespace fnd {
namespace {

bool sameField(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp only sees equal lengths; "content-type" matches
  // "Content-Type".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> findField(const HTTPHeaderFields& fields, std::string_view name) {
  // The first match wins when a name appears twice.
  for (const auto& [key, value] : fields) {
    if (sameField(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

URLRequest::URLRequest(URL url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
  // Only the first matching field changes; returning right after erase keeps the iterator from
  // being used again.
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (sameField(it->first, field)) {
      if (value) {
        it->second = std::move(*value);
      } else {
        headers_.erase(it);
      }
      return;
    }
  }
  // A new field goes at the end; none for a field that is absent does nothing.
  if (value) headers_.emplace_back(std::string(field), std::move(*value));
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
  for (auto& [key, existing] : headers_) {
    if (sameField(key, field)) {
      // "gzip" followed by "br" gives "gzip,br", with no space.
      existing += ",";
      existing += value;
      return;
    }
  }
  headers_.emplace_back(std::string(field), std::string(value));
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  return findField(headers_, field);
}

URLResponse::URLResponse(URL url, int64_t expectedContentLength, bool isHTTP, int statusCode,
                         HTTPHeaderFields headers)
    : url_(std::move(url)),
      expectedContentLength_(expectedContentLength),
      isHTTP_(isHTTP),
      statusCode_(statusCode),
      headers_(std::move(headers)) {}

std::string URLResponse::MIMEType() const {
  auto type = findField(headers_, "Content-Type");
  if (!type) return "";
  // "Text/HTML ; charset=utf-8" is cut to "Text/HTML ", trimmed and lowered to "text/html"; a
  // value with no ";" is kept whole.
  std::string t = type->substr(0, type->find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  for (auto& c : t) c = char(tolower(static_cast<unsigned char>(c)));
  return t;
}

std::optional<std::string> URLResponse::valueForHTTPHeaderField(std::string_view field) const {
  return findField(headers_, field);
}

std::string URLResponse::description() const {
  std::string text = "<";
  text += typeName();
  text += "> { URL: " + url_.absoluteString() + " }";
  // Other responses print only "<NSURLResponse> { URL: ... }".
  if (isHTTP_) {
    text += " { Status Code: " + std::to_string(statusCode_) + ", Headers {";
    bool first = true;
    for (const auto& [key, value] : headers_) {
      text += first ? " " : ", ";
      first = false;
      text += key + ": " + value;
    }
    // No headers give "Headers {} }"; otherwise "Headers { a: b, c: d } }".
    text += first ? "} }" : " } }";
  }
  return text;
}

}  // namespace fnd
