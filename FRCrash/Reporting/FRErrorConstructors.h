// One-line construction of error objects whose description is a printf-style format (with "%@")
// applied to its arguments. The error out-slot is a pointer to an optional error; a null pointer
// stands for a caller that does not want the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"

template <typename... Args>
fnd::Error errorWithDomain(std::string domain, int64_t code, std::string_view format,
                           const Args&... args) {
  return fnd::Error::withDescription(std::move(domain), code, fnd::format(format, args...));
}

// Always false, so that a failing function can end with "return fillError(...)". Nothing is
// formatted when the out-slot is absent.
template <typename... Args>
bool fillError(fnd::OptionalError* error, std::string domain, int64_t code, std::string_view format,
               const Args&... args) {
  if (error != nullptr) *error = errorWithDomain(std::move(domain), code, format, args...);
  return false;
}

// Always false; empties the out-slot when there is one.
inline bool clearError(fnd::OptionalError* error) {
  if (error != nullptr) error->reset();
  return false;
}
