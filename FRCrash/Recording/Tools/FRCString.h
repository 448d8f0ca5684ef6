// An immutable, owned, NUL-terminated byte string: a stable C string whose address can be handed
// to crash-time code (installation report fields keep their key and value texts in these).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class FRCString {
 public:
  // Copies the text up to its terminator (none counts as empty).
  explicit FRCString(const char* cString);
  // Copies the string's UTF-8 bytes.
  explicit FRCString(std::string_view string);
  // Copies exactly length bytes (which may contain zeros) and appends a terminator.
  FRCString(const void* data, size_t length);
  explicit FRCString(const fnd::Bytes& data);

  static std::shared_ptr<FRCString> stringWithString(std::string_view string);
  static std::shared_ptr<FRCString> stringWithCString(const char* cString);
  static std::shared_ptr<FRCString> stringWithData(const fnd::Bytes& data);
  static std::shared_ptr<FRCString> stringWithData(const void* data, size_t length);

  FRCString(const FRCString&) = delete;
  FRCString& operator=(const FRCString&) = delete;

  // Always NUL-terminated; the address stays the same for the object's whole life.
  const char* bytes() const { return bytes_.get(); }
  // In bytes, without the terminator.
  size_t length() const { return length_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t length_ = 0;
};
