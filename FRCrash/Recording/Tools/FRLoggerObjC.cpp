// The object forms of the logger. They format with "%@" through fnd::format and therefore
// allocate: ordinary code only, never a crashed process.
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"

#include <string>

#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

void frlog_logObjCText(const char* level, const char* file, int line, const char* function,
                       const std::string* message) {
  std::string fileName = fnd::lastPathComponent(file != nullptr ? file : "(null)");
  std::string text;
  if (message == nullptr) {
    text = fnd::format("%s: %s (%u): %s: (null)", level, fileName, static_cast<unsigned>(line),
                       function);
  } else {
    text = fnd::format("%s: %s (%u): %s: %@", level, fileName, static_cast<unsigned>(line),
                       function, *message);
  }
  frlog_logObjCBasicText(&text);
}

void frlog_logObjCBasicText(const std::string* message) {
  if (message == nullptr) {
    // Still a whole line, so that the next message does not run on behind it.
    frlog_writeRaw("(null)\n", 7);
    return;
  }
  if (!fnd::isValidUTF8(*message)) {
    static const char kFailure[] = "Could not convert log string to UTF-8. No logging performed.";
    frlog_writeRaw(kFailure, sizeof(kFailure) - 1);
  } else {
    frlog_writeRaw(message->data(), message->size());
  }
  frlog_writeRaw("\n", 1);
}
