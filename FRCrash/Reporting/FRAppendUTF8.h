// Appending text to a growing byte buffer as UTF-8, without a terminating zero (request bodies
// are built this way).
#pragma once

#include <string_view>

#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"

void appendUTF8String(fnd::Bytes& data, std::string_view string);
// A null text appends nothing.
void appendUTF8String(fnd::Bytes& data, const char* string);

template <typename... Args>
void appendUTF8Format(fnd::Bytes& data, std::string_view format, const Args&... args) {
  appendUTF8String(data, std::string_view(fnd::format(format, args...)));
}
