// Crash-time code: no allocation, no locks, no exceptions; it works only in the buffers its
// caller supplies. The only calls made are the decoder callbacks, the refill function and
// memcpy/memcmp; numbers are read by our own FRDoubleFormat.
#include "FRCrash/Recording/Tools/FRJSONDecoder.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRDoubleFormat.h"
#include "FRCrash/Recording/Tools/FRJSONEncoder.h"

using frjson::FRJSONDecodeContext;
using frjson::kNameWritten;

namespace {

inline bool refill(FRJSONDecodeContext* d) {
  return d->refill != nullptr && d->refill(d->refillData);
}

// The white space of isspace() in the POSIX locale, whatever locale the process runs in.
inline bool isWhiteSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// The characters that may continue a number: digits, sign, point and exponent.
inline bool isNumberChar(unsigned char c) {
  return isDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The data ended inside a token: decoding stops at the end of the data.
int ranOut(FRJSONDecodeContext* d) {
  d->bufferPtr = d->bufferEnd;
  return FRJSON_ERROR_INCOMPLETE;
}

int skipWhiteSpaceSlow(FRJSONDecodeContext* d) {
  for (;;) {
    const char* p = d->bufferPtr;
    const char* end = d->bufferEnd;
    while (p < end && isWhiteSpace(static_cast<unsigned char>(*p))) {
      p++;
    }
    d->bufferPtr = p;
    if (p < end) {
      return FRJSON_OK;
    }
    if (!refill(d)) {
      return FRJSON_ERROR_INCOMPLETE;
    }
  }
}

// Leaves the read position on the next byte that is not white space; 4 at the end of the data.
// Compact text has none, so the common case is one test.
inline int skipWhiteSpace(FRJSONDecodeContext* d) {
  const char* p = d->bufferPtr;
  if (p < d->bufferEnd && !isWhiteSpace(static_cast<unsigned char>(*p))) {
    return FRJSON_OK;
  }
  return skipWhiteSpaceSlow(d);
}

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int readHex4(const char* s, unsigned* value) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hexValue(static_cast<unsigned char>(s[i]));
    if (h < 0) {
      return FRJSON_ERROR_INVALID_CHARACTER;
    }
    v = (v << 4) | static_cast<unsigned>(h);
  }
  *value = v;
  return FRJSON_OK;
}

char* putUTF8(char* out, unsigned cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Stops the closing-quote scan: a quotation mark or a backslash.
struct StringStopTable {
  bool stop[256];
  constexpr StringStopTable() : stop() {
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStopTable kStringStop;

// The escape at s (its backslash), before end: the bytes it stands for go to out (at most four)
// and their number to *written. Answers the bytes the escape takes, 0 when it runs past end, -1
// when it is not a valid escape.
int decodeEscape(const char* s, const char* end, char* out, int* written) {
  if (end - s < 2) {
    return 0;
  }
  char c = s[1];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return -1;
  }
  if (c != 'u') {
    *out = plain;
    *written = 1;
    return 2;
  }
  if (end - s < 6) {
    return 0;
  }
  unsigned cp;
  if (readHex4(s + 2, &cp) != FRJSON_OK || (cp >= 0xDC00 && cp <= 0xDFFF)) {
    return -1;
  }
  int used = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - s < 12) {
      return 0;
    }
    unsigned low;
    if (s[6] != '\\' || s[7] != 'u' || readHex4(s + 8, &low) != FRJSON_OK || low < 0xDC00 ||
        low > 0xDFFF) {
      return -1;
    }
    used = 12;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  *written = static_cast<int>(putUTF8(out, cp) - out);
  return used;
}

// Decodes the string at the read position into `target` (NUL-terminated). Escapes never grow the
// text, so a raw length below the buffer's always fits.
int decodeString(FRJSONDecodeContext* d, char* target, int targetLength) {
  const char* start;
  const char* close;
  bool escaped;
  for (;;) {
    start = d->bufferPtr;
    const char* end = d->bufferEnd;
    if (start >= end) {
      if (refill(d)) continue;
      return FRJSON_ERROR_INCOMPLETE;
    }
    if (*start != '"') {
      return FRJSON_ERROR_INVALID_CHARACTER;
    }
    const unsigned char* q = reinterpret_cast<const unsigned char*>(start + 1);
    const unsigned char* uend = reinterpret_cast<const unsigned char*>(end);
    escaped = false;
    for (;;) {
      while (q < uend && !kStringStop.stop[*q]) {
        q++;
      }
      if (q >= uend || *q == '"') {
        break;
      }
      escaped = true;  // a backslash: the byte after it cannot end the string
      if (uend - q <= 2) {
        q = uend;
        break;
      }
      q += 2;
    }
    if (q < uend) {
      close = reinterpret_cast<const char*>(q);
      break;
    }
    if (!refill(d)) {
      return ranOut(d);
    }
  }
  const char* s = start + 1;
  int rawLength = static_cast<int>(close - s);
  if (rawLength >= targetLength) {
    return FRJSON_ERROR_DATA_TOO_LONG;
  }
  d->bufferPtr = close + 1;
  if (!escaped) {
    memcpy(target, s, rawLength);
    target[rawLength] = '\0';
    return FRJSON_OK;
  }
  char* out = target;
  while (s < close) {
    if (*s != '\\') {
      *out++ = *s++;
      continue;
    }
    int written = 0;
    int used = decodeEscape(s, close, out, &written);
    if (used <= 0) {
      return used == 0 ? FRJSON_ERROR_INCOMPLETE : FRJSON_ERROR_INVALID_CHARACTER;
    }
    s += used;
    out += written;
  }
  *out = '\0';
  return FRJSON_OK;
}

// Hands the string at the read position to the stream: the plain runs straight from the read
// buffer, each escape as the bytes it stands for, refilling as the data runs out. A piece already
// handed on stays handed on when the string turns out cut short or invalid.
int streamString(FRJSONDecodeContext* d) {
  if (*d->bufferPtr != '"') {
    return FRJSON_ERROR_INVALID_CHARACTER;
  }
  d->bufferPtr++;
  for (;;) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d->bufferPtr);
    const unsigned char* end = reinterpret_cast<const unsigned char*>(d->bufferEnd);
    const unsigned char* q = p;
    while (q < end && !kStringStop.stop[*q]) {
      q++;
    }
    int rc;
    if (q > p) {
      d->bufferPtr = reinterpret_cast<const char*>(q);
      if ((rc = d->stream->append(reinterpret_cast<const char*>(p), static_cast<int>(q - p),
                                  d->userData)) != FRJSON_OK) {
        return rc;
      }
    }
    if (q < end && *q == '"') {
      d->bufferPtr = reinterpret_cast<const char*>(q) + 1;
      return FRJSON_OK;
    }
    if (q < end) {
      char decoded[4];
      int written = 0;
      int used = decodeEscape(reinterpret_cast<const char*>(q), d->bufferEnd, decoded, &written);
      if (used < 0) {
        return FRJSON_ERROR_INVALID_CHARACTER;
      }
      if (used > 0) {
        d->bufferPtr = reinterpret_cast<const char*>(q) + used;
        if ((rc = d->stream->append(decoded, written, d->userData)) != FRJSON_OK) {
          return rc;
        }
        continue;
      }
    }
    // The data ends inside the string, or inside an escape (kept at the read position).
    if (!refill(d)) {
      return ranOut(d);
    }
  }
}

inline int callString(FRJSONDecodeContext* d, const char* name, const char* value) {
  auto f = d->callbacks ? d->callbacks->onStringElement : nullptr;
  return f ? f(name, value, d->userData) : FRJSON_OK;
}

int decodeNumber(FRJSONDecodeContext* d, const char* name) {
  for (;;) {
    const char* p = d->bufferPtr;
    const char* end = d->bufferEnd;
    bool negative = false;
    if (*p == '-') {
      p++;
      if (p >= end) {
        if (refill(d)) continue;
        return ranOut(d);
      }
      if (!isDigit(static_cast<unsigned char>(*p))) {
        return FRJSON_ERROR_INVALID_CHARACTER;
      }
      negative = true;
    }
    const char* digits = p;
    uint64_t magnitude = 0;
    bool overflow = false;
    while (p < end && isDigit(static_cast<unsigned char>(*p))) {
      unsigned digit = static_cast<unsigned>(*p - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
      p++;
    }
    if (p >= end) {
      // A number needs a byte after it to be known complete.
      if (refill(d)) continue;
      return ranOut(d);
    }
    if (!isNumberChar(static_cast<unsigned char>(*p)) && !overflow) {
      // -9223372036854775808 is a 64-bit integer too, so the encoder's every integer reads back.
      uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
      if (magnitude <= limit) {
        d->bufferPtr = p;
        int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : int64_t(magnitude);
        auto f = d->callbacks ? d->callbacks->onIntegerElement : nullptr;
        return f ? f(name, value, d->userData) : FRJSON_OK;
      }
    }
    // A fraction, an exponent, or too many digits: read it as a double.
    const char* q = digits;
    while (q < end && isNumberChar(static_cast<unsigned char>(*q))) {
      q++;
    }
    if (q >= end) {
      if (refill(d)) continue;
      return ranOut(d);
    }
    int runLength = static_cast<int>(q - digits);
    if (runLength >= d->stringBufferLength) {
      return FRJSON_ERROR_DATA_TOO_LONG;
    }
    memcpy(d->stringBuffer, digits, runLength);
    d->stringBuffer[runLength] = '\0';
    d->bufferPtr = q;
    // The number at the start of the run counts ("1.2.3" reads as 1.2), as it always has.
    double value = 0;
    frdbl_parse(d->stringBuffer, runLength, &value);
    auto f = d->callbacks ? d->callbacks->onFloatingPointElement : nullptr;
    return f ? f(name, negative ? -value : value, d->userData) : FRJSON_OK;
  }
}

int decodeLiteral(FRJSONDecodeContext* d, const char* name) {
  for (;;) {
    const char* p = d->bufferPtr;
    const char* literal;
    int length;
    switch (*p) {
      case 't':
        literal = "true";
        length = 4;
        break;
      case 'f':
        literal = "false";
        length = 5;
        break;
      default:
        literal = "null";
        length = 4;
        break;
    }
    if (d->bufferEnd - p < length) {
      if (refill(d)) continue;
      return ranOut(d);
    }
    if (memcmp(p, literal, length) != 0) {
      return FRJSON_ERROR_INVALID_CHARACTER;
    }
    d->bufferPtr = p + length;
    const FRJSONDecodeCallbacks* cb = d->callbacks;
    if (cb == nullptr) {
      return FRJSON_OK;
    }
    if (literal[0] == 'n') {
      return cb->onNullElement ? cb->onNullElement(name, d->userData) : FRJSON_OK;
    }
    return cb->onBooleanElement ? cb->onBooleanElement(name, literal[0] == 't', d->userData)
                                : FRJSON_OK;
  }
}

inline bool topIsObject(const FRJSONDecodeContext* d) {
  int level = d->depth;  // 1-based: container n is bit n-1
  return (d->containerIsObject[(level - 1) >> 3] >> ((level - 1) & 7)) & 1;
}

int decodeDocument(FRJSONDecodeContext* d) {
  const FRJSONDecodeCallbacks* cb = d->callbacks;
  const char* name = nullptr;
  int rc;
  for (;;) {
    // One element, under `name`.
    if ((rc = skipWhiteSpace(d)) != FRJSON_OK) {
      return rc;
    }
    unsigned char c = static_cast<unsigned char>(*d->bufferPtr);
    if (c == '"' && d->stream != nullptr) {
      if ((rc = d->stream->beginString(name, d->userData)) != FRJSON_OK) {
        return rc;
      }
      rc = streamString(d);
      int endRc = d->stream->end(d->userData);  // closes a string cut short too
      if (rc != FRJSON_OK || (rc = endRc) != FRJSON_OK) {
        return rc;
      }
    } else if (c == '"') {
      if ((rc = decodeString(d, d->stringBuffer, d->stringBufferLength)) != FRJSON_OK ||
          (rc = callString(d, name, d->stringBuffer)) != FRJSON_OK) {
        return rc;
      }
    } else if (c == '-' || isDigit(c)) {
      if ((rc = decodeNumber(d, name)) != FRJSON_OK) {
        return rc;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      if ((rc = decodeLiteral(d, name)) != FRJSON_OK) {
        return rc;
      }
    } else if (c == '[' || c == '{') {
      if (d->depth >= FRJSON_MAX_DECODE_DEPTH) {
        return FRJSON_ERROR_NESTING_TOO_DEEP;
      }
      bool isObject = c == '{';
      d->bufferPtr++;
      auto f = cb == nullptr ? nullptr : isObject ? cb->onBeginObject : cb->onBeginArray;
      if (f != nullptr && (rc = f(name, d->userData)) != FRJSON_OK) {
        return rc;
      }
      int bit = d->depth;
      d->depth++;
      if (isObject) {
        d->containerIsObject[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7));
      } else {
        d->containerIsObject[bit >> 3] &= static_cast<unsigned char>(~(1u << (bit & 7)));
      }
      goto nextInContainer;
    } else {
      return FRJSON_ERROR_INVALID_CHARACTER;
    }

  afterElement:
    if (d->depth == 0) {
      return FRJSON_OK;
    }
    // Lenient separators: one comma is consumed if present; a missing one is forgiven.
    if (skipWhiteSpace(d) == FRJSON_OK && *d->bufferPtr == ',') {
      d->bufferPtr++;
    }

  nextInContainer:
    if ((rc = skipWhiteSpace(d)) != FRJSON_OK) {
      return rc;
    }
    {
      bool isObject = topIsObject(d);
      if (*d->bufferPtr == (isObject ? '}' : ']')) {
        d->bufferPtr++;
        d->depth--;
        if (cb != nullptr && cb->onEndContainer != nullptr &&
            (rc = cb->onEndContainer(d->userData)) != FRJSON_OK) {
          return rc;
        }
        goto afterElement;
      }
      if (!isObject) {
        name = nullptr;
        continue;
      }
      if (d->stream != nullptr) {
        // The name goes out now; the element after it is handed on under kNameWritten.
        if (*d->bufferPtr != '"') {
          return FRJSON_ERROR_INVALID_CHARACTER;
        }
        if ((rc = d->stream->beginName(d->userData)) != FRJSON_OK ||
            (rc = streamString(d)) != FRJSON_OK ||
            (rc = d->stream->end(d->userData)) != FRJSON_OK) {
          return rc;
        }
        name = kNameWritten;
      } else {
        if ((rc = decodeString(d, d->nameBuffer, d->nameBufferLength)) != FRJSON_OK) {
          return rc;
        }
        name = d->nameBuffer;
      }
      if ((rc = skipWhiteSpace(d)) != FRJSON_OK) {
        return rc;
      }
      if (*d->bufferPtr != ':') {
        return FRJSON_ERROR_INVALID_CHARACTER;
      }
      d->bufferPtr++;
    }
  }
}

}  // namespace

namespace frjson {

void decoderInit(FRJSONDecodeContext* d, const char* data, int length, char* stringBuffer,
                 int stringBufferLength, const FRJSONDecodeCallbacks* callbacks, void* userData) {
  memset(d, 0, sizeof(*d));
  if (length < 0 || data == nullptr) {
    length = 0;
  }
  if (stringBuffer == nullptr || stringBufferLength < 0) {
    stringBufferLength = 0;
  }
  d->bufferPtr = data;
  d->bufferEnd = data + length;
  d->nameBufferLength = stringBufferLength / 4;
  d->nameBuffer = stringBuffer;
  d->stringBuffer = stringBuffer + d->nameBufferLength;
  d->stringBufferLength = stringBufferLength - d->nameBufferLength;
  d->callbacks = callbacks;
  d->userData = userData;
}

// The whole decoder is inlined here. It starts on a cache line: its speed would otherwise move by
// some ten percent with wherever the linker happens to place it (a loop branch that straddles a
// 32-byte boundary runs slower on many x86-64 processors).
__attribute__((aligned(64))) int runDecoder(FRJSONDecodeContext* d, const char* dataStart,
                                            int* errorOffset) {
  int rc = decodeDocument(d);
  if (rc == FRJSON_OK && d->callbacks != nullptr && d->callbacks->onEndData != nullptr) {
    rc = d->callbacks->onEndData(d->userData);
  }
  if (rc != FRJSON_OK && errorOffset != nullptr) {
    *errorOffset = static_cast<int>(d->bufferPtr - dataStart);
  }
  return rc;
}

}  // namespace frjson

extern "C" {

int frjson_decode(const char* data, int length, char* stringBuffer, int stringBufferLength,
                  const FRJSONDecodeCallbacks* callbacks, void* userData, int* errorOffset) {
  FRJSONDecodeContext d;
  decoderInit(&d, data, length, stringBuffer, stringBufferLength, callbacks, userData);
  return runDecoder(&d, data, errorOffset);
}

}  // extern "C"
