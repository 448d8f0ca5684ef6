/*
 * Percent-escapes every byte outside the URL-legal set. It works byte by byte, so one multi-byte
 * UTF-8 character becomes several escapes.
 */
#include "FRCrash/Reporting/FRURLEncode.h"

namespace {

bool isLegalInURL(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string URLEncoded(std::string_view string) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  // The input's size is only a lower bound: each escaped byte takes three characters.
  result.reserve(string.size());
  for (char ch : string) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isLegalInURL(c)) {
      result += ch;
    } else {
      result += '%';
      // High nibble first, then low: a space (0x20) gives "%20", and the byte 0xC3 gives "%C3".
      result += kHex[c >> 4];
      result += kHex[c & 0x0F];
    }
  }
  return result;
}
