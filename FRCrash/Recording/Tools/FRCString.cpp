/*
 * Gives an immutable string its own copy of the bytes: every constructor ends in the (data,
 * length) one, which allocates length plus one bytes, copies and terminates, and each factory
 * wraps one constructor in a shared_ptr.
 */
#include "FRCrash/Recording/Tools/FRCString.h"

#include <cstring>

FRCString::FRCString(const void* data, size_t length)
    : bytes_(new char[length + 1]), length_(length) {
  // The length check skips memcpy when nothing is copied, so empty input may come with a null data
  // pointer.
  if (length > 0) {
    std::memcpy(bytes_.get(), data, length);
  }
  bytes_[length] = '\0';
}

FRCString::FRCString(const char* cString)
    : FRCString(cString, cString != nullptr ? std::strlen(cString) : 0) {}

FRCString::FRCString(std::string_view string) : FRCString(string.data(), string.size()) {}

FRCString::FRCString(const fnd::Bytes& data) : FRCString(data.data(), data.size()) {}

std::shared_ptr<FRCString> FRCString::stringWithString(std::string_view string) {
  return std::make_shared<FRCString>(string);
}

std::shared_ptr<FRCString> FRCString::stringWithCString(const char* cString) {
  return std::make_shared<FRCString>(cString);
}

std::shared_ptr<FRCString> FRCString::stringWithData(const fnd::Bytes& data) {
  return std::make_shared<FRCString>(data);
}

std::shared_ptr<FRCString> FRCString::stringWithData(const void* data, size_t length) {
  return std::make_shared<FRCString>(data, length);
}
