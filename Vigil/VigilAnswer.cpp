/*
 * Turns the outcome of one store request into either no error (a 2xx) or an error for the caller.
 * judge passes a transport error on unchanged. For any other status it builds userInfo from four
 * sources: the status, the server's reason, a redirect's Location and a refusal flag for final 4xx
 * answers. A Retry-After wait is added to userInfo whenever the header can be read. The reason
 * comes from reasonText, and every text taken from the server goes through oneLine, so
 * descriptions stay one bounded, printable line.
 */
#include "Vigil/VigilAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/VigilRequest.h"

namespace {

// Only the statuses listed get a phrase; any other, such as 418, gives nullptr, and statusText
// then yields the bare "418".
const char* statusPhrase(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

std::string statusText(int status) {
  const char* phrase = statusPhrase(status);
  return std::to_string(status) + (phrase ? std::string(" ") + phrase : std::string());
}

// One line of printable text from what a server sent: control characters become blanks, runs of
// blanks one blank, and the text is cut (at a character boundary) to the longest reason kept.
std::string oneLine(std::string_view raw) {
  std::string line;
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    bool blank = u < 0x20 || u == 0x7F || c == ' ';
    if (blank) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
    // Reading stops a few bytes past the limit, so a huge body is not scanned in full. The margin
    // keeps the text over the limit even after the one trailing blank a collapsed run can leave is
    // trimmed, so the cut is still marked with "...".
    if (line.size() > kVigilMaximumReasonLength + 4) break;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > kVigilMaximumReasonLength) {
    size_t cut = kVigilMaximumReasonLength;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return line;
}

std::optional<std::time_t> httpDate(const std::string& text) {
  // IMF-fixdate, the form servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  size_t comma = text.find(", ");
  if (comma == std::string::npos) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {0}, zone[4] = {0};
  int consumed = 0;
  // All seven fields must convert and the zone must be exactly "GMT". "Sun, 06 Nov 1994 08:49:37
  // GMT" gives day 6, month "Nov", year 1994 and 08:49:37.
  if (std::sscanf(text.c_str() + comma + 2, "%2d %3s %4d %2d:%2d:%2d %3s%n", &day, month, &year,
                  &hour, &minute, &second, zone, &consumed) != 7 ||
      std::strcmp(zone, "GMT") != 0) {
    return std::nullopt;
  }
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    // The month names are distinct, so at most one index matches.
    if (std::strcmp(month, kMonths[i]) == 0) monthIndex = i;
  }
  // A second of 60 is let through for a leap second; the year is not range-checked.
  if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = monthIndex;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC, which matches the GMT zone just checked.
  return timegm(&tm);
}

}  // namespace

namespace VigilAnswer {

// 404 and 413 are final; 429 is not, and 500 is outside the range, so the report is kept for both.
bool isFinalRefusal(int status) {
  return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 &&
         status != 429;
}

std::string reasonText(const fnd::URLResponse& response, const std::optional<fnd::Bytes>& body) {
  // The header wins over the body, unless it holds only blanks and oneLine leaves it empty.
  if (auto header = response.valueForHTTPHeaderField("X-Vigil-Error")) {
    std::string line = oneLine(*header);
    if (!line.empty()) return line;
  }
  if (!body || body->empty()) return "";
  fnd::Value json = FRJSONCodec::decode(*body, FRJSONDecodeOptionNone, nullptr);
  if (json.isDictionary() && json["error"].isString()) return oneLine(json["error"].string());
  // A body that is not JSON with a string "error", such as an HTML page, is flattened and cut like
  // any text.
  return oneLine(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

std::optional<double> retryAfterSeconds(const fnd::URLResponse& response, std::time_t now) {
  std::optional<std::string> header = response.valueForHTTPHeaderField("Retry-After");
  if (!header) return std::nullopt;
  std::string text = *header;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  // A wait longer than this outlasts any run of the program: it is as good as "not again".
  constexpr double kLongest = 1e7;
  bool digits = true;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    // More than 8 digits is at least 1e8, beyond kLongest, so stod is never reached with a huge
    // number. "120" gives 120 and "99999999" gives 1e7.
    return text.size() > 8 ? kLongest : std::min(kLongest, std::stod(text));
  }
  std::optional<std::time_t> date = httpDate(text);
  if (!date) return std::nullopt;
  // A date already past gives a wait of 0 rather than a negative one.
  double wait = std::difftime(*date, now);
  return wait <= 0 ? 0.0 : std::min(kLongest, wait);
}

fnd::OptionalError judge(const fnd::URL& url, const std::optional<fnd::Bytes>& body,
                         const fnd::URLResponsePtr& response, const fnd::OptionalError& error) {
  if (error) return error;
  std::string server = "The Vigil server at " + url.host();
  // A missing or non-HTTP response gets code 0, since it has no status to use.
  if (!response || !response->isHTTP()) {
    return fnd::Error::withDescription(kVigilSendErrorDomain, 0,
                                       server + " sent no HTTP answer: the event was not stored.");
  }
  int status = response->statusCode();
  if (status >= 200 && status <= 299) return std::nullopt;

  fnd::Value info = fnd::Value::dictionary();
  info.set(kVigilStatusKey, fnd::Value(status));
  std::string reason = reasonText(*response, body);
  if (!reason.empty()) info.set(kVigilReasonKey, fnd::Value(reason));
  std::string because = reason.empty() ? "" : " (" + reason + ")";
  std::string description;
  if (status >= 300 && status <= 399) {
    std::string location =
        oneLine(response->valueForHTTPHeaderField("Location").value_or("(no address)"));
    info.set(kVigilRedirectLocationKey, fnd::Value(location));
    description = server + " answered " + statusText(status) + ", a redirect to " + location +
                  ", which was not followed: the event was not stored.";
  } else if (isFinalRefusal(status)) {
    info.set(kVigilRefusedKey, fnd::Value(true));
    description = server + " refused the event: " + statusText(status) + because + ".";
  } else {
    description =
        server + " answered " + statusText(status) + because + ": the event was not stored.";
  }
  // Retry-After is honoured for every non-2xx status, not only 429 or 503, and is measured from
  // the current time.
  if (std::optional<double> wait = retryAfterSeconds(*response, std::time(nullptr))) {
    info.set(kVigilRetryAfterKey, fnd::Value(*wait));
    char text[64];
    // The wait is at most 1e7, so "%.0f" fits in the 64-byte buffer.
    std::snprintf(text, sizeof text, " It asked for no new send for %.0f s.", *wait);
    description += text;
  }
  info.set(fnd::kLocalizedDescriptionKey, fnd::Value(description));
  // The error code is the HTTP status itself, and the description is duplicated under the
  // localized-description key.
  return fnd::Error(kVigilSendErrorDomain, status, info);
}

}  // namespace VigilAnswer
