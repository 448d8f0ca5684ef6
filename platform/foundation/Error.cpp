/*
 * Builds and compares error values. withDescription stores its text in the information dictionary
 * under the localized-description key; localizedDescription reads it back or falls back to a text
 * made from the domain and code; description wraps that text with the domain and code.
 */
#include "platform/foundation/Error.h"

#include "platform/foundation/Format.h"

namespace fnd {

Error::Error(std::string domain, int64_t code, Value userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, int64_t code, std::string description) {
  return Error(
      std::move(domain), code,
      Value::dictionary({{kLocalizedDescriptionKey, Value(std::move(description))}}, false));
}

// Only a string stored under the key counts; any other value there falls back to the generated
// text.
std::string Error::localizedDescription() const {
  Value d = userInfo_.get(kLocalizedDescriptionKey);
  if (d.isString()) return d.string();
  return format("The operation couldn't be completed. (%s error %lld.)", domain_,
                static_cast<long long>(code_));
}

std::string Error::description() const {
  return format("Error Domain=%s Code=%lld \"%s\"", domain_, static_cast<long long>(code_),
                localizedDescription());
}

bool Error::operator==(const Error& other) const {
  return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
}

}  // namespace fnd
