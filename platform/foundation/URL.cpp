/*
 * Parses absolute URL text with libcurl's URL handle into the parts a URL keeps, and builds file
 * URLs from local paths by escaping them here. The part helper copies each string curl hands out
 * and frees curl's copy; any part curl cannot give becomes none, which callers turn into an empty
 * string.
 */
#include "platform/foundation/URL.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

namespace fnd {
namespace {

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  // A failed call and a part that is not set both give none.
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

// Percent-escapes what may not stand in a URL path as it is; "/" stays a separator.
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      // Each byte is escaped on its own: a space (0x20) gives "%20", and each byte of a multi-byte
      // character gets its own escape.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  // Empty text and text with any whitespace are refused before curl sees them.
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  CurlURL u(curl_url());
  if (!u) return std::nullopt;
  std::string input(text);
  // No default scheme: a URL here is always absolute, "example.com/x" is not one.
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URL url;
  auto whole = part(u.get(), CURLUPART_URL);
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!whole || !scheme) return std::nullopt;
  url.absoluteString_ = *whole;
  url.scheme_ = *scheme;
  url.host_ = part(u.get(), CURLUPART_HOST).value_or("");
  // port_ stays empty when the text names no port.
  if (auto port = part(u.get(), CURLUPART_PORT)) url.port_ = std::stoi(*port);
  url.user_ = part(u.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  url.password_ = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  // Only user, password and path are decoded; the query keeps its escapes.
  url.path_ = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  url.query_ = part(u.get(), CURLUPART_QUERY).value_or("");
  // Apart from file URLs, a URL without a host is refused.
  if (url.scheme_ != "file" && url.host_.empty()) return std::nullopt;
  return url;
}

URL URL::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    // When getcwd fails, "/" is the base, so "a.txt" gives "/a.txt".
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (base.empty() || base.back() != '/') base += '/';
    absolute = base + absolute;
  }
  URL url;
  url.scheme_ = "file";
  url.path_ = absolute;
  url.absoluteString_ = "file://" + escapePath(absolute);
  return url;
}

std::string URL::lastPathComponent() const {
  if (path_.empty()) return "";
  size_t end = path_.size();
  while (end > 1 && path_[end - 1] == '/') --end;
  // "/a/b/" gives "b" (end stops at 4, the slash found is at 2), "//" gives "/", and a path with
  // no slash comes back whole.
  if (end == 1 && path_[0] == '/') return "/";
  size_t slash = path_.rfind('/', end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path_.substr(start, end - start);
}

}  // namespace fnd
