// A small URL value: an absolute URL parsed once (with libcurl's URL parser) into its parts, or
// a file URL made from a local path. Invalid text never becomes a URL: URLWithString gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fnd {

class URL {
 public:
  // An absolute URL ("https://host/path?query"); none for text that is not one (no scheme,
  // spaces, a bad port, ...).
  static std::optional<URL> URLWithString(std::string_view text);
  // A "file://" URL for a local path. A relative path is taken against the current directory.
  static URL fileURLWithPath(std::string_view path);

  // The whole URL as text, as it was parsed (normalised by the parser, e.g. "HTTPS://H" gives
  // "https://h/").
  const std::string& absoluteString() const { return absoluteString_; }
  const std::string& scheme() const { return scheme_; }      // lower case: "https", "file"
  const std::string& host() const { return host_; }          // empty for file URLs
  std::optional<int> port() const { return port_; }          // only when the text names one
  const std::string& user() const { return user_; }          // percent-decoded; empty if none
  const std::string& password() const { return password_; }  // percent-decoded; empty if none
  // The path with percent-escapes decoded ("/a%20b" gives "/a b"); "/" at least for http(s).
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }  // without "?"; empty when none
  // The last component of the path ("/pkg/Quave.pkg" gives "Quave.pkg", "/" gives "/").
  std::string lastPathComponent() const;
  bool isFileURL() const { return scheme_ == "file"; }

  // The text form that "%@" prints: the absolute string.
  std::string description() const { return absoluteString_; }

  bool operator==(const URL& other) const { return absoluteString_ == other.absoluteString_; }
  bool operator!=(const URL& other) const { return !(*this == other); }

 private:
  URL() = default;
  std::string absoluteString_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string user_;
  std::string password_;
  std::string path_;
  std::string query_;
};

}  // namespace fnd
