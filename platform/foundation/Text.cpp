/*
 * Checks UTF-8 byte by byte, turns bytes into text only when they pass that check, and takes the
 * last component of a slash-separated path.
 */
#include "platform/foundation/Text.h"

namespace fnd {

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin an overlong two-byte
    // form, and 0xF5 and above would give values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here rather than reading past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // E2 82 AC: cp starts at 0x02, becomes 0x82, then 0x20AC, which is at least 0x800, so it is
      // accepted.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> stringFromUTF8(const void* bytes, size_t length) {
  std::string_view s(static_cast<const char*>(bytes), length);
  if (!isValidUTF8(s)) return std::nullopt;
  return std::string(s);
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // Trailing slashes were dropped first, so "a/b/" gives "b" and "///" gives "/"; text with no
  // slash comes back whole.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace fnd
