// The text test for bytes found in memory. Crash-time code.
#include "FRCrash/Recording/Tools/FRString.h"

#include <stdint.h>

extern "C" bool frstring_isNullTerminatedUTF8String(const void* memory, int minLength,
                                                    int maxLength) {
  if (memory == nullptr || maxLength <= 0) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(memory);
  const uint8_t* end = bytes + maxLength;
  for (const uint8_t* p = bytes; p < end; p++) {
    uint8_t ch = *p;
    if (ch == 0) return p - bytes >= minLength;
    if (ch < 0x80) {
      if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') return false;
      continue;
    }
    int continuations;
    if (ch < 0xC0) return false;  // a continuation byte cannot start a character
    if (ch < 0xE0) {
      continuations = 1;
    } else if (ch < 0xF0) {
      continuations = 2;
    } else if (ch < 0xF8) {
      continuations = 3;
    } else if (ch < 0xFC) {
      continuations = 4;
    } else if (ch < 0xFE) {
      continuations = 5;
    } else {
      return false;
    }
    // The whole sequence, and the terminator after it, must lie inside the window.
    if (end - p - 1 < continuations) return false;
    for (int i = 0; i < continuations; i++) {
      p++;
      if ((*p & 0xC0) != 0x80) return false;
    }
  }
  return false;
}
