// Text helpers around UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace fnd {

bool isValidUTF8(std::string_view bytes);
// Bytes to text: none when they are not valid UTF-8 (a text conversion never crashes on bad data).
std::optional<std::string> stringFromUTF8(const void* bytes, size_t length);
inline std::optional<std::string> stringFromUTF8(const Bytes& data) {
  return stringFromUTF8(data.data(), data.size());
}
// The last path component of a "/"-separated path ("a/b/c.txt" gives "c.txt").
std::string lastPathComponent(std::string_view path);

}  // namespace fnd
