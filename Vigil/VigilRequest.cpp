#include "Vigil/VigilRequest.h"

#include <cctype>
#include <ctime>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "Vigil/VigilAnswer.h"
#include "platform/foundation/Log.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The DSN split by the generic URL syntax, parts still percent-encoded. The URL parser alone would
// refuse some broken DSNs as a whole; splitting by hand names the part that is missing.
struct DSNParts {
  std::string scheme;
  std::string host;  // with the brackets of an IPv6 literal
  std::string port;  // empty when the DSN names none
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::vector<std::string> pathSegments;  // the non-empty ones
};

bool splitScheme(const std::string& text, DSNParts& parts, std::string& rest) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha((unsigned char)text[0]))
    return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return false;
  }
  parts.scheme = text.substr(0, colon);
  rest = text.substr(colon + 1);
  return true;
}

void splitRest(const std::string& rest, DSNParts& parts) {
  std::string authority, after = rest;
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    after = end == std::string::npos ? "" : rest.substr(end);
  }
  std::string hostPort = authority;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    size_t colon = userInfo.find(':');
    parts.user = userInfo.substr(0, colon);
    if (colon != std::string::npos) parts.password = userInfo.substr(colon + 1);
  }
  size_t hostEnd =
      hostPort.find(':', hostPort.rfind(']') == std::string::npos ? 0 : hostPort.rfind(']'));
  parts.host = hostPort.substr(0, hostEnd);
  if (hostEnd != std::string::npos) parts.port = hostPort.substr(hostEnd + 1);
  std::string path = after.substr(0, after.find_first_of("?#"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!segment.empty()) parts.pathSegments.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

[[noreturn]] void refuse(const char* reason) {
  throw VigilInvalidArgumentException(reason);
}

// Checks the DSN in the order that decides which fault is named first.
DSNParts validatedParts(const std::string& text) {
  DSNParts parts;
  std::string rest;
  if (!splitScheme(text, parts, rest)) refuse("URL scheme of DSN is missing");
  if (parts.scheme != "http" && parts.scheme != "https") refuse("Unrecognized URL scheme in DSN");
  if (parts.scheme != "https")
    refuse("URL scheme of DSN must be https: the request carries the secret key");
  splitRest(rest, parts);
  if (parts.host.empty()) refuse("Host component of DSN is missing");
  if (!parts.user || parts.user->empty()) refuse("User component of DSN is missing");
  if (!parts.password || parts.password->empty()) refuse("Password component of DSN is missing");
  if (parts.pathSegments.empty()) refuse("Project ID path component of DSN is missing");
  // Every part is there but the whole is still no URL (a blank in the host, a port that is not a
  // number): it could never be sent to, so it is refused now rather than at every send.
  if (!fnd::URL::URLWithString(text)) refuse("DSN is not a valid URL");
  return parts;
}

}  // namespace

std::string VigilRequest::cleanupDSN(const std::optional<std::string>& dsn) {
  if (!dsn) refuse("DSN is nil");
  std::string text = trimmed(*dsn);
  validatedParts(text);
  return text;
}

std::string VigilRequest::authHeader(std::string_view publicKey, std::string_view secretKey,
                                     int32_t timestamp) {
  const std::pair<const char*, std::string> pairs[] = {
      {"vigil_version", kVigilProtocolVersion},
      {"vigil_client", std::string("vigil-objc/") + kVigilClientVersion},
      {"vigil_timestamp", std::to_string(timestamp)},
      {"vigil_key", std::string(publicKey)},
      {"vigil_secret", std::string(secretKey)},
  };
  std::string header = "Vigil ";
  for (const auto& [key, value] : pairs) header += std::string(key) + "=" + value + ",";
  header.pop_back();
  return header;
}

std::shared_ptr<VigilRequest> VigilRequest::requestWithDSN(const std::optional<std::string>& dsn,
                                                           const fnd::Value& report) {
  std::string text = cleanupDSN(dsn);
  if (report.isNone()) refuse("Report is nil");

  DSNParts parts = validatedParts(text);
  std::optional<fnd::URL> dsnURL = fnd::URL::URLWithString(text);
  std::string endpoint = parts.scheme + "://" + parts.host +
                         (parts.port.empty() ? "" : ":" + parts.port) + "/api/" +
                         parts.pathSegments[0] + "/store/";
  std::optional<fnd::URL> storeURL = fnd::URL::URLWithString(endpoint);
  if (!dsnURL || !storeURL) return nullptr;

  std::string auth =
      authHeader(dsnURL->user(), dsnURL->password(), static_cast<int32_t>(std::time(nullptr)));

  fnd::OptionalError error;
  fnd::Value json = FRJSONCodec::encode(report, FRJSONEncodeOptionPrettyPrint, &error);
  if (json.isNone()) {
    fnd::consoleLog("Vigil: newHTTPBodyFromReport: %@", error);
    return nullptr;
  }
  std::optional<fnd::Bytes> body = gzippedWithCompressionLevel(json.bytes(), -1, &error);
  if (!body) {
    // A request without its body would only be refused by the server, and the event lost with it.
    fnd::consoleLog("Vigil: newHTTPBodyFromReport: %@", error);
    return nullptr;
  }

  fnd::URLRequest request(*storeURL, fnd::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                          kVigilRequestTimeout);
  request.setHTTPMethod("POST");
  request.setValue("application/json", "Content-Type");
  request.setValue(auth, kVigilAuthHeader);
  request.setValue(kVigilUserAgent, "User-Agent");
  request.setValue("gzip", "Content-Encoding");
  request.setHTTPBody(std::move(body));
  // The answer is judged by the DSN's server alone, and only it ever sees the secret.
  request.setFollowsRedirects(false);
  request.setMaximumResponseBodyLength(kVigilMaximumAnswerLength);
  return std::shared_ptr<VigilRequest>(new VigilRequest(*storeURL, std::move(request)));
}

std::shared_ptr<fnd::URLSessionDataTask> VigilRequest::newSendTaskWithSession(
    const std::shared_ptr<fnd::URLSession>& session, SendCompletion onCompletion) const {
  SendCompletion completion =
      onCompletion ? std::move(onCompletion) : [](const fnd::OptionalError&) {};
  return session->dataTaskWithRequest(
      request_, [completion, url = url_](std::optional<fnd::Bytes> body,
                                         fnd::URLResponsePtr response, fnd::OptionalError error) {
        completion(VigilAnswer::judge(url, body, response, error));
      });
}
