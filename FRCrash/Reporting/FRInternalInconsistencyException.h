// Raised when a caller asks the container helpers for something the data cannot take (a parent
// that does not exist or cannot be changed): a programming fault of the caller, never a condition
// of the data. Its what() is the reason text.
#pragma once

#include <stdexcept>

class FRInternalInconsistencyException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
