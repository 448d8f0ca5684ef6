/*
 * Writes each error breadcrumb to the console log as one line, unchanged.
 */
#include "installer/Vigil.h"

#include "platform/foundation/Log.h"

namespace vel {

void Vigil::logError(const std::string& text) {
  fnd::consoleLog("%@", text);
}

}  // namespace vel
