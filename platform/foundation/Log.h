// The console log call: one line on standard error, "YYYY-MM-DD hh:mm:ss.mmm name[pid:tid] text".
// Not for crash time (it allocates).
#pragma once

#include <string_view>

#include "platform/foundation/Format.h"

namespace fnd {

void consoleLogText(std::string_view text);

template <typename... Args>
void consoleLog(std::string_view fmt, const Args&... args) {
  consoleLogText(format(fmt, args...));
}

}  // namespace fnd
