// Error objects: a domain, a signed code and a description, with an information dictionary that
// holds the description under the localized-description key. Absent errors are
// std::optional<Error> without a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace fnd {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

class Error {
 public:
  Error(std::string domain, int64_t code, Value userInfo = Value());
  static Error withDescription(std::string domain, int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Value& userInfo() const { return userInfo_; }
  // The localized description; without one, a text built from the domain and code, as the
  // platform does ("The operation couldn't be completed. (domain error code.)").
  std::string localizedDescription() const;
  // The text form that "%@" prints: "Error Domain=D Code=C \"description\"".
  std::string description() const;

  bool operator==(const Error& other) const;

 private:
  std::string domain_;
  int64_t code_;
  Value userInfo_;
};

using OptionalError = std::optional<Error>;

}  // namespace fnd
