// Crash-time code: no allocation, no locks, no exceptions, fixed stack buffers. The only calls
// made are the output and decoder callbacks, memcpy/strlen, and open/read/close for the file
// variant; numbers are converted by our own FRDoubleFormat.
#include "FRCrash/Recording/Tools/FRJSONCodec.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "FRCrash/Recording/Tools/FRDoubleFormat.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

// ============================================================================================
// Output staging
//
// Each encoder operation composes its bytes (separator, indentation, name, value) in a 512-byte
// stack buffer and hands them to the output callback in as few calls as possible: usually one
// per element, never more than 512 bytes per call.

constexpr int kOutSize = 512;

struct Out {
  FRJSONEncodeContext* ctx;
  int len;
  char buf[kOutSize];
};

inline void outInit(Out* o, FRJSONEncodeContext* ctx) {
  o->ctx = ctx;
  o->len = 0;
}

inline int deliver(FRJSONEncodeContext* ctx, const char* data, int length) {
  if (ctx->addJSONData == nullptr) {
    return FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  return ctx->addJSONData(data, length, ctx->userData);
}

int outFlush(Out* o) {
  if (o->len == 0) {
    return FRJSON_OK;
  }
  int n = o->len;
  o->len = 0;
  return deliver(o->ctx, o->buf, n);
}

// After an error, what was composed before it still goes out (output already produced stays
// written), and the first error wins.
int outFail(Out* o, int status) {
  int rc = outFlush(o);
  return rc != FRJSON_OK ? rc : status;
}

int outWriteSlow(Out* o, const char* s, int n) {
  int room = kOutSize - o->len;
  memcpy(o->buf + o->len, s, room);
  o->len = kOutSize;
  s += room;
  n -= room;
  int rc = outFlush(o);
  if (rc != FRJSON_OK) {
    return rc;
  }
  while (n >= kOutSize) {
    if ((rc = deliver(o->ctx, s, kOutSize)) != FRJSON_OK) {
      return rc;
    }
    s += kOutSize;
    n -= kOutSize;
  }
  memcpy(o->buf, s, n);
  o->len = n;
  return FRJSON_OK;
}

inline int outWrite(Out* o, const char* s, int n) {
  if (n <= kOutSize - o->len) {
    memcpy(o->buf + o->len, s, n);
    o->len += n;
    return FRJSON_OK;
  }
  return outWriteSlow(o, s, n);
}

inline int outByte(Out* o, char c) {
  if (o->len == kOutSize) {
    int rc = outFlush(o);
    if (rc != FRJSON_OK) {
      return rc;
    }
  }
  o->buf[o->len++] = c;
  return FRJSON_OK;
}

int outSpaces(Out* o, int count) {
  static const char kSpaces[] =
      "                                                                ";  // 64
  while (count > 0) {
    int n = count < 64 ? count : 64;
    int rc = outWrite(o, kSpaces, n);
    if (rc != FRJSON_OK) {
      return rc;
    }
    count -= n;
  }
  return FRJSON_OK;
}

// Escape table: 0 copies the byte, 'u' writes it as \u00XX, anything else is the letter after a
// backslash. Thread names, log lines and user texts may hold any control byte, and each must
// still give a readable document.
struct EscapeTable {
  char code[256];
  constexpr EscapeTable() : code() {
    for (int i = 0; i < 0x20; i++) {
      code[i] = 'u';
    }
    code[static_cast<unsigned char>('"')] = '"';
    code[static_cast<unsigned char>('\\')] = '\\';
    code[static_cast<unsigned char>('\b')] = 'b';
    code[static_cast<unsigned char>('\t')] = 't';
    code[static_cast<unsigned char>('\n')] = 'n';
    code[static_cast<unsigned char>('\f')] = 'f';
    code[static_cast<unsigned char>('\r')] = 'r';
  }
};
constexpr EscapeTable kEscape;

// Escapes straight into the staging buffer. Plain bytes go 16 at a time where SSE2 is there
// (always, on x86-64; the intrinsics compile to plain instructions, no calls), the rest of a run
// byte by byte; only the bytes that need a backslash take the slow path.
__attribute__((always_inline)) inline int outEscaped(Out* o, const char* s, int n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + n;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
#endif
  while (p < end) {
    if (kOutSize - o->len < 32) {
      int rc = outFlush(o);
      if (rc != FRJSON_OK) {
        return rc;
      }
    }
    char* dst = o->buf + o->len;
    char* const dstEnd = o->buf + kOutSize;
#ifdef __SSE2__
    while (end - p >= 16 && dstEnd - dst >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // byte <= 0x1F
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        int plain = __builtin_ctz(static_cast<unsigned>(mask));
        dst += plain;
        p += plain;
        goto special;
      }
      dst += 16;
      p += 16;
    }
#endif
    {
      // Short strings (most names and values) and the ends of long ones: four bytes per test.
      const unsigned char* limit = end - p <= dstEnd - dst ? end : p + (dstEnd - dst);
      const char* table = kEscape.code;
      while (limit - p >= 4 && (table[p[0]] | table[p[1]] | table[p[2]] | table[p[3]]) == 0) {
        memcpy(dst, p, 4);
        dst += 4;
        p += 4;
      }
      while (p < limit && table[*p] == 0) {
        *dst++ = static_cast<char>(*p++);
      }
    }
#ifdef __SSE2__
  special:
#endif
    o->len = static_cast<int>(dst - o->buf);
    if (p < end && kEscape.code[*p] != 0) {
      char letter = kEscape.code[*p];
      if (kOutSize - o->len < 6) {
        int rc = outFlush(o);
        if (rc != FRJSON_OK) {
          return rc;
        }
      }
      o->buf[o->len++] = '\\';
      o->buf[o->len++] = letter;
      if (letter == 'u') {
        static const char kHexDigits[] = "0123456789abcdef";
        o->buf[o->len++] = '0';
        o->buf[o->len++] = '0';
        o->buf[o->len++] = kHexDigits[*p >> 4];
        o->buf[o->len++] = kHexDigits[*p & 15];
      }
      p++;
    }
  }
  return FRJSON_OK;
}

int outHex(Out* o, const void* bytes, int length) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < length; i++) {
    if (o->len > kOutSize - 2) {
      int rc = outFlush(o);
      if (rc != FRJSON_OK) {
        return rc;
      }
    }
    o->buf[o->len++] = kHex[p[i] >> 4];
    o->buf[o->len++] = kHex[p[i] & 15];
  }
  return FRJSON_OK;
}

inline bool currentIsObject(const FRJSONEncodeContext* ctx) {
  int level = ctx->containerLevel;
  return level >= 0 && level < FRJSON_MAX_CONTAINER_LEVELS && ctx->isObject[level];
}

// The name of an element whose separator and name the re-encoder has already written, piece by
// piece (names of any length pass through it that way).
const char kNameWritten[] = "";

// Separator and indentation, the first bytes of an element; the staging buffer is still empty.
__attribute__((always_inline)) inline int outSeparator(Out* o) {
  FRJSONEncodeContext* ctx = o->ctx;
  if (ctx->containerFirstEntry) {
    ctx->containerFirstEntry = false;
  } else {
    o->buf[o->len++] = ',';
  }
  if (ctx->prettyPrint && ctx->containerLevel > 0) {
    o->buf[o->len++] = '\n';
    return outSpaces(o, ctx->containerLevel * 4);
  }
  return FRJSON_OK;
}

// Separator, indentation and (inside an object) the quoted name with its colon.
// The first step of every operation, so the staging buffer is still empty here.
__attribute__((always_inline)) inline int outName(Out* o, const char* name) {
  FRJSONEncodeContext* ctx = o->ctx;
  if (name == kNameWritten) {
    return FRJSON_OK;
  }
  int rc = outSeparator(o);
  if (rc != FRJSON_OK) {
    return rc;
  }
  if (!currentIsObject(ctx)) {
    return FRJSON_OK;
  }
  if (name == nullptr) {
    return outFail(o, FRJSON_ERROR_INVALID_DATA);
  }
  if ((rc = outByte(o, '"')) != FRJSON_OK ||
      (rc = outEscaped(o, name, static_cast<int>(strlen(name)))) != FRJSON_OK) {
    return rc;
  }
  if (kOutSize - o->len < 3 && (rc = outFlush(o)) != FRJSON_OK) {
    return rc;
  }
  o->buf[o->len++] = '"';
  o->buf[o->len++] = ':';
  if (ctx->prettyPrint) {
    o->buf[o->len++] = ' ';
  }
  return FRJSON_OK;
}

// Finishes an operation: the staged bytes go out, unless an error came first.
inline int outDone(Out* o, int rc) {
  if (rc != FRJSON_OK) {
    return rc;
  }
  return outFlush(o);
}

// A member name written in pieces: separator, indentation and opening quote here, then the
// pieces (escaped), then the closing quote and colon.
int beginNamePieces(FRJSONEncodeContext* ctx) {
  Out o;
  outInit(&o, ctx);
  int rc = outSeparator(&o);
  if (rc == FRJSON_OK) {
    rc = outByte(&o, '"');
  }
  return outDone(&o, rc);
}

int appendNamePiece(FRJSONEncodeContext* ctx, const char* data, int length) {
  Out o;
  outInit(&o, ctx);
  return outDone(&o, outEscaped(&o, data, length));
}

int endNamePieces(FRJSONEncodeContext* ctx) {
  return ctx->prettyPrint ? deliver(ctx, "\": ", 3) : deliver(ctx, "\":", 2);
}

int beginContainer(FRJSONEncodeContext* ctx, const char* name, bool isObject) {
  if (ctx->containerLevel < 0) {
    return FRJSON_ERROR_INVALID_DATA;
  }
  if (ctx->containerLevel >= FRJSON_MAX_CONTAINER_LEVELS - 1) {
    return FRJSON_ERROR_NESTING_TOO_DEEP;
  }
  Out o;
  outInit(&o, ctx);
  int rc = outName(&o, name);
  if (rc != FRJSON_OK) {
    return rc;
  }
  ctx->containerLevel++;
  ctx->isObject[ctx->containerLevel] = isObject;
  ctx->containerFirstEntry = true;
  return outDone(&o, outByte(&o, isObject ? '{' : '['));
}

struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; i++) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Exactly `count` digits of `v` (below 10^count), ending at `end`, two per step in 32 bits.
inline void putDigits32(uint32_t v, char* end, int count) {
  while (count >= 2) {
    uint32_t pair = v % 100;
    v /= 100;
    end -= 2;
    end[0] = kDigitPairs.text[2 * pair];
    end[1] = kDigitPairs.text[2 * pair + 1];
    count -= 2;
  }
  if (count == 1) {
    end[-1] = static_cast<char>('0' + v);
  }
}

// Digits of a value below 10^8 (the only kind formatInteger passes), without dividing.
inline int digitCount32(uint32_t v) {
  if (v < 10000) {
    return v < 100 ? (v < 10 ? 1 : 2) : (v < 1000 ? 3 : 4);
  }
  return v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8);
}

// Integer text as "%lld" prints it, written where it belongs. Eight digits at a time are split
// off with one 64-bit division and printed with 32-bit arithmetic.
int formatInteger(int64_t value, char* out) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int len = 0;
  if (value < 0) {
    out[len++] = '-';
  }
  constexpr uint64_t k1e8 = 100000000;
  if (magnitude < k1e8) {
    uint32_t v = static_cast<uint32_t>(magnitude);
    int n = digitCount32(v);
    putDigits32(v, out + len + n, n);
    return len + n;
  }
  uint32_t low = static_cast<uint32_t>(magnitude % k1e8);
  uint64_t high = magnitude / k1e8;
  if (high < k1e8) {
    uint32_t h = static_cast<uint32_t>(high);
    int n = digitCount32(h);
    putDigits32(h, out + len + n, n);
    putDigits32(low, out + len + n + 8, 8);
    return len + n + 8;
  }
  uint32_t middle = static_cast<uint32_t>(high % k1e8);
  uint32_t top = static_cast<uint32_t>(high / k1e8);  // at most 1844
  int n = digitCount32(top);
  putDigits32(top, out + len + n, n);
  putDigits32(middle, out + len + n + 8, 8);
  putDigits32(low, out + len + n + 16, 8);
  return len + n + 16;
}

}  // namespace

// ============================================================================================
// Encoder

extern "C" {

const char* frjson_stringForError(int error) {
  switch (error) {
    case FRJSON_ERROR_INVALID_CHARACTER:
      return "Invalid character";
    case FRJSON_ERROR_DATA_TOO_LONG:
      return "Data too long";
    case FRJSON_ERROR_CANNOT_ADD_DATA:
      return "Cannot add data";
    case FRJSON_ERROR_INCOMPLETE:
      return "Incomplete data";
    case FRJSON_ERROR_INVALID_DATA:
      return "Invalid data";
    case FRJSON_ERROR_NESTING_TOO_DEEP:
      return "Nesting too deep";
    default:
      return "(unknown error)";
  }
}

int frjson_beginEncode(FRJSONEncodeContext* context, bool prettyPrint,
                       FRJSONAddDataFunc addJSONData, void* userData) {
  memset(context, 0, sizeof(*context));
  context->addJSONData = addJSONData;
  context->userData = userData;
  context->prettyPrint = prettyPrint;
  context->containerFirstEntry = true;
  return FRJSON_OK;
}

int frjson_endEncode(FRJSONEncodeContext* context) {
  while (context->containerLevel > 0) {
    int rc = frjson_endContainer(context);
    if (rc != FRJSON_OK) {
      return rc;
    }
  }
  return FRJSON_OK;
}

int frjson_addBooleanElement(FRJSONEncodeContext* context, const char* name, bool value) {
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK) {
    rc = value ? outWrite(&o, "true", 4) : outWrite(&o, "false", 5);
  }
  return outDone(&o, rc);
}

int frjson_addFloatingPointElement(FRJSONEncodeContext* context, const char* name, double value) {
  if (value != value || value - value != 0) {  // NaN or infinite
    return frjson_addNullElement(context, name);
  }
  // Six significant digits, as "%lg" writes them, but always with "." whatever the locale.
  char text[FRDBL_G_BUFFER_LENGTH];
  int len = frdbl_formatG(value, 6, text, sizeof(text));
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK) {
    rc = outWrite(&o, text, len);
  }
  return outDone(&o, rc);
}

int frjson_addIntegerElement(FRJSONEncodeContext* context, const char* name, int64_t value) {
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK && kOutSize - o.len < 21) {
    rc = outFlush(&o);
  }
  if (rc == FRJSON_OK) {
    o.len += formatInteger(value, o.buf + o.len);
  }
  return outDone(&o, rc);
}

int frjson_addNullElement(FRJSONEncodeContext* context, const char* name) {
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK) {
    rc = outWrite(&o, "null", 4);
  }
  return outDone(&o, rc);
}

int frjson_addStringElement(FRJSONEncodeContext* context, const char* name, const char* value,
                            int length) {
  if (value == nullptr) {
    return frjson_addNullElement(context, name);
  }
  if (length == FRJSON_SIZE_AUTOMATIC) {
    length = static_cast<int>(strlen(value));
  }
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK && (rc = outByte(&o, '"')) == FRJSON_OK &&
      (length <= 0 || (rc = outEscaped(&o, value, length)) == FRJSON_OK)) {
    rc = outByte(&o, '"');
  }
  return outDone(&o, rc);
}

int frjson_beginStringElement(FRJSONEncodeContext* context, const char* name) {
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK) {
    rc = outByte(&o, '"');
  }
  return outDone(&o, rc);
}

int frjson_appendStringElement(FRJSONEncodeContext* context, const char* value, int length) {
  if (value == nullptr) {
    return FRJSON_OK;
  }
  if (length == FRJSON_SIZE_AUTOMATIC) {
    length = static_cast<int>(strlen(value));
  }
  if (length <= 0) {
    return FRJSON_OK;
  }
  Out o;
  outInit(&o, context);
  return outDone(&o, outEscaped(&o, value, length));
}

int frjson_endStringElement(FRJSONEncodeContext* context) {
  return deliver(context, "\"", 1);
}

int frjson_addDataElement(FRJSONEncodeContext* context, const char* name, const void* value,
                          int length) {
  Out o;
  outInit(&o, context);
  int rc = outName(&o, name);
  if (rc == FRJSON_OK && (rc = outByte(&o, '"')) == FRJSON_OK &&
      (value == nullptr || length <= 0 || (rc = outHex(&o, value, length)) == FRJSON_OK)) {
    rc = outByte(&o, '"');
  }
  return outDone(&o, rc);
}

int frjson_beginDataElement(FRJSONEncodeContext* context, const char* name) {
  return frjson_beginStringElement(context, name);
}

int frjson_appendDataElement(FRJSONEncodeContext* context, const void* value, int length) {
  if (value == nullptr || length <= 0) {
    return FRJSON_OK;
  }
  Out o;
  outInit(&o, context);
  return outDone(&o, outHex(&o, value, length));
}

int frjson_endDataElement(FRJSONEncodeContext* context) {
  return frjson_endStringElement(context);
}

int frjson_beginArray(FRJSONEncodeContext* context, const char* name) {
  return beginContainer(context, name, false);
}

int frjson_beginObject(FRJSONEncodeContext* context, const char* name) {
  return beginContainer(context, name, true);
}

int frjson_endContainer(FRJSONEncodeContext* context) {
  if (context->containerLevel <= 0) {
    return FRJSON_OK;
  }
  if (context->containerLevel >= FRJSON_MAX_CONTAINER_LEVELS) {
    return FRJSON_ERROR_INVALID_DATA;  // a level the table cannot hold: the context is damaged
  }
  bool wasObject = context->isObject[context->containerLevel];
  context->containerLevel--;
  Out o;
  outInit(&o, context);
  int rc = FRJSON_OK;
  if (context->prettyPrint && !context->containerFirstEntry) {
    if ((rc = outByte(&o, '\n')) == FRJSON_OK) {
      rc = outSpaces(&o, context->containerLevel * 4);
    }
  }
  context->containerFirstEntry = false;
  if (rc == FRJSON_OK) {
    rc = outByte(&o, wasObject ? '}' : ']');
  }
  return outDone(&o, rc);
}

}  // extern "C"

// ============================================================================================
// Decoder
//
// Iterative, with the kinds of the open containers in a bit table: deeply nested input costs no
// stack, and nesting beyond FRJSON_MAX_DECODE_DEPTH is refused. When the data runs out in the
// middle of a token and a refill function is set (the file variant), the decoder asks it for
// more and retries the token; the refill may move the unread bytes, so positions are always
// taken afresh from the context after it.

namespace {

// Where the re-encoder takes names and string values: in pieces as they are read, so that no
// buffer limits their length. Each piece is decoded text (escapes resolved).
struct StringStream {
  int (*beginName)(void* userData);
  int (*beginString)(const char* name, void* userData);
  int (*append)(const char* data, int length, void* userData);
  int (*end)(void* userData);
};

struct FRJSONDecodeContext {
  const char* bufferPtr;  // read position
  const char* bufferEnd;
  char* nameBuffer;
  int nameBufferLength;
  char* stringBuffer;
  int stringBufferLength;
  const FRJSONDecodeCallbacks* callbacks;
  void* userData;
  // Makes more bytes available at the end of the data; returns false when there are none.
  bool (*refill)(void* refillData);
  void* refillData;
  const StringStream* stream;  // set: names and strings go there instead of the buffers
  int depth;
  unsigned char containerIsObject[FRJSON_MAX_DECODE_DEPTH / 8];
};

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

int runDecoder(FRJSONDecodeContext* d, const char* dataStart, int* errorOffset) {
  int rc = decodeDocument(d);
  if (rc == FRJSON_OK && d->callbacks != nullptr && d->callbacks->onEndData != nullptr) {
    rc = d->callbacks->onEndData(d->userData);
  }
  if (rc != FRJSON_OK && errorOffset != nullptr) {
    *errorOffset = static_cast<int>(d->bufferPtr - dataStart);
  }
  return rc;
}

// ============================================================================================
// Re-encoding an existing JSON text into a running encode

constexpr int kReencodeNameBufferLength = 100;
constexpr int kReencodeStringBufferLength = 500;
constexpr int kFileBufferLength = 1000;

struct JSONFromFileContext {
  FRJSONEncodeContext* encodeContext;
  FRJSONDecodeContext* decodeContext;
  char* bufferStart;
  const char* sourceFilename;
  int fd;
  bool isEOF;
  bool closeLastContainer;
  void (*updateDecoder)(JSONFromFileContext* context);
  // Not in the record's classic layout: the encoder level on entry, so that only the embedded
  // top-level container is kept open wherever in the document the text is embedded, and the
  // name its top-level element gets.
  int entryLevel;
  const char* topLevelName;
  int openErrno;
  // Where the output stands in a name or string written in pieces, so that a text cut short
  // inside one still gives a well-formed document.
  enum { kOutside, kInName, kAfterName, kInString } pieces;
};

// Moves the unread bytes to the start of the buffer and reads the file into the rest.
// Returns true when new bytes arrived.
bool readMore(JSONFromFileContext* context) {
  FRJSONDecodeContext* d = context->decodeContext;
  if (context->isEOF) {
    return false;
  }
  int unread = static_cast<int>(d->bufferEnd - d->bufferPtr);
  if (unread >= kFileBufferLength) {
    return false;  // one token fills the whole buffer
  }
  memmove(context->bufferStart, d->bufferPtr, unread);
  d->bufferPtr = context->bufferStart;
  d->bufferEnd = context->bufferStart + unread;
  int wanted = kFileBufferLength - unread;
  int got = 0;
  int readErrno = 0;
  if (context->fd < 0) {
    readErrno = context->openErrno;
  } else {
    while (got < wanted) {
      ssize_t n = read(context->fd, context->bufferStart + unread + got, wanted - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        readErrno = errno;
        break;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<int>(n);
    }
  }
  if (readErrno != 0) {
    FRLOG_ERROR("Error reading file %s: %s", context->sourceFilename, frfmt_errorText(readErrno));
  }
  if (got < wanted) {
    context->isEOF = true;
  }
  d->bufferEnd += got;
  return got > 0;
}

// Called after every element: keeps at least half a buffer of data ahead of the decoder.
void updateDecoder_readFile(JSONFromFileContext* context) {
  FRJSONDecodeContext* d = context->decodeContext;
  if (!context->isEOF && d->bufferEnd - d->bufferPtr < kFileBufferLength / 2) {
    readMore(context);
  }
}

// The decoder ran dry inside a token.
bool refillFromFile(void* refillData) {
  return readMore(static_cast<JSONFromFileContext*>(refillData));
}

void updateDecoder_none(JSONFromFileContext*) {}

inline JSONFromFileContext* asContext(void* userData) {
  return static_cast<JSONFromFileContext*>(userData);
}

// Array elements and the top-level element arrive without a name; inside arrays the encoder
// ignores names, so the caller's name can stand in for every missing one.
inline const char* nameFor(JSONFromFileContext* c, const char* name) {
  return name != nullptr ? name : c->topLevelName;
}

inline int afterForward(JSONFromFileContext* c, int rc) {
  c->pieces = JSONFromFileContext::kOutside;
  c->updateDecoder(c);
  return rc;
}

int onBooleanElement(const char* name, bool value, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_addBooleanElement(c->encodeContext, nameFor(c, name), value));
}

int onFloatingPointElement(const char* name, double value, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_addFloatingPointElement(c->encodeContext, nameFor(c, name), value));
}

int onIntegerElement(const char* name, int64_t value, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_addIntegerElement(c->encodeContext, nameFor(c, name), value));
}

int onNullElement(const char* name, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_addNullElement(c->encodeContext, nameFor(c, name)));
}

int onStringElement(const char* name, const char* value, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(
      c, frjson_addStringElement(c->encodeContext, nameFor(c, name), value, FRJSON_SIZE_AUTOMATIC));
}

int onBeginObject(const char* name, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_beginObject(c->encodeContext, nameFor(c, name)));
}

int onBeginArray(const char* name, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  return afterForward(c, frjson_beginArray(c->encodeContext, nameFor(c, name)));
}

int onEndContainer(void* userData) {
  JSONFromFileContext* c = asContext(userData);
  int rc = FRJSON_OK;
  // The embedded top-level container stays open unless the caller asked to close it.
  if (c->closeLastContainer || c->encodeContext->containerLevel > c->entryLevel + 1) {
    rc = frjson_endContainer(c->encodeContext);
  }
  return afterForward(c, rc);
}

int onEndData(void*) {
  return FRJSON_OK;
}

int onBeginName(void* userData) {
  JSONFromFileContext* c = asContext(userData);
  c->pieces = JSONFromFileContext::kInName;
  return beginNamePieces(c->encodeContext);
}

int onBeginString(const char* name, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  c->pieces = JSONFromFileContext::kInString;
  return frjson_beginStringElement(c->encodeContext, nameFor(c, name));
}

int onAppendPiece(const char* data, int length, void* userData) {
  JSONFromFileContext* c = asContext(userData);
  if (c->pieces == JSONFromFileContext::kInName) {
    return appendNamePiece(c->encodeContext, data, length);
  }
  return frjson_appendStringElement(c->encodeContext, data, length);
}

int onEndPieces(void* userData) {
  JSONFromFileContext* c = asContext(userData);
  if (c->pieces == JSONFromFileContext::kInName) {
    c->pieces = JSONFromFileContext::kAfterName;
    return endNamePieces(c->encodeContext);
  }
  return afterForward(c, frjson_endStringElement(c->encodeContext));
}

const StringStream kReencodeStream = {onBeginName, onBeginString, onAppendPiece, onEndPieces};

// A text cut short inside a name leaves a member without a value: it gets null, so that the
// output stays a well-formed document.
int finishPieces(JSONFromFileContext* c) {
  int rc = FRJSON_OK;
  if (c->pieces == JSONFromFileContext::kInName) {
    rc = endNamePieces(c->encodeContext);
    c->pieces = JSONFromFileContext::kAfterName;
  }
  if (rc == FRJSON_OK && c->pieces == JSONFromFileContext::kAfterName) {
    rc = frjson_addNullElement(c->encodeContext, kNameWritten);
  }
  c->pieces = JSONFromFileContext::kOutside;
  return rc;
}

const FRJSONDecodeCallbacks kReencodeCallbacks = {
    onBooleanElement, onFloatingPointElement, onIntegerElement, onNullElement, onStringElement,
    onBeginObject,    onBeginArray,           onEndContainer,   onEndData,
};

// Names and strings stream through; the buffers hold only the text of numbers with a fraction.
void useReencodeBuffers(FRJSONDecodeContext* d, char* buffer) {
  d->nameBuffer = buffer;
  d->nameBufferLength = kReencodeNameBufferLength;
  d->stringBuffer = buffer + kReencodeNameBufferLength;
  d->stringBufferLength = kReencodeStringBufferLength;
  d->stream = &kReencodeStream;
}

int reencode(JSONFromFileContext* c, FRJSONDecodeContext* d) {
  int rc = runDecoder(d, d->bufferPtr, nullptr);
  int finishRc = finishPieces(c);
  if (rc == FRJSON_OK) {
    rc = finishRc;
  }
  if (c->closeLastContainer) {
    // Also completes the output of a truncated text.
    while (c->encodeContext->containerLevel > c->entryLevel) {
      int closeRc = frjson_endContainer(c->encodeContext);
      if (closeRc != FRJSON_OK) {
        return rc != FRJSON_OK ? rc : closeRc;
      }
    }
  }
  return rc;
}

}  // namespace

extern "C" {

int frjson_decode(const char* data, int length, char* stringBuffer, int stringBufferLength,
                  const FRJSONDecodeCallbacks* callbacks, void* userData, int* errorOffset) {
  FRJSONDecodeContext d;
  decoderInit(&d, data, length, stringBuffer, stringBufferLength, callbacks, userData);
  return runDecoder(&d, data, errorOffset);
}

int frjson_addJSONElement(FRJSONEncodeContext* context, const char* name, const char* jsonData,
                          int jsonDataLength, bool closeLastContainer) {
  char stringBuffer[kReencodeNameBufferLength + kReencodeStringBufferLength];
  FRJSONDecodeContext d;
  JSONFromFileContext c;
  memset(&c, 0, sizeof(c));
  c.encodeContext = context;
  c.decodeContext = &d;
  c.fd = -1;
  c.closeLastContainer = closeLastContainer;
  c.updateDecoder = updateDecoder_none;
  c.entryLevel = context->containerLevel;
  c.topLevelName = name;
  decoderInit(&d, jsonData, jsonDataLength, stringBuffer, sizeof(stringBuffer), &kReencodeCallbacks,
              &c);
  useReencodeBuffers(&d, stringBuffer);
  return reencode(&c, &d);
}

int frjson_addJSONFromFile(FRJSONEncodeContext* context, const char* name, const char* filename,
                           bool closeLastContainer) {
  char stringBuffer[kReencodeNameBufferLength + kReencodeStringBufferLength];
  char readBuffer[kFileBufferLength];
  memset(readBuffer, 0, sizeof(readBuffer));
  FRJSONDecodeContext d;
  JSONFromFileContext c;
  memset(&c, 0, sizeof(c));
  c.encodeContext = context;
  c.decodeContext = &d;
  c.bufferStart = readBuffer;
  c.sourceFilename = filename;
  c.closeLastContainer = closeLastContainer;
  c.updateDecoder = updateDecoder_readFile;
  c.entryLevel = context->containerLevel;
  c.topLevelName = name;
  do {
    c.fd = filename == nullptr ? -1 : open(filename, O_RDONLY | O_CLOEXEC);
  } while (c.fd < 0 && errno == EINTR && filename != nullptr);
  if (c.fd < 0) {
    c.openErrno = filename == nullptr ? ENOENT : errno;
  }
  // Starts out empty, with the read position at the end of the buffer.
  decoderInit(&d, readBuffer + kFileBufferLength, 0, stringBuffer, sizeof(stringBuffer),
              &kReencodeCallbacks, &c);
  useReencodeBuffers(&d, stringBuffer);
  d.refill = refillFromFile;
  d.refillData = &c;
  updateDecoder_readFile(&c);
  int rc = reencode(&c, &d);
  if (c.fd >= 0) {
    close(c.fd);
  }
  return rc;
}

// ============================================================================================
// Dates

void frdate_utcString(time_t date, char* buffer21) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), computed here because gmtime_r
  // takes the time-zone lock, which a crashed process may hold.
  int64_t t = static_cast<int64_t>(date);
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) {
    year++;
  }
  int hour = static_cast<int>(secs / 3600);
  int minute = static_cast<int>(secs / 60 % 60);
  int second = static_cast<int>(secs % 60);

  char text[64];
  int len = 0;
  if (year < 0) {
    text[len++] = '-';
  }
  char digits[24];
  int nd = formatInteger(year < 0 ? -year : year, digits);
  for (int i = nd; i < 4; i++) {
    text[len++] = '0';
  }
  memcpy(text + len, digits, nd);
  len += nd;
  auto two = [&](char sep, int v) {
    text[len++] = sep;
    text[len++] = static_cast<char>('0' + v / 10);
    text[len++] = static_cast<char>('0' + v % 10);
  };
  two('-', static_cast<int>(month));
  two('-', static_cast<int>(day));
  two('T', hour);
  two(':', minute);
  two(':', second);
  text[len++] = 'Z';
  if (len > 20) {
    len = 20;
  }
  memcpy(buffer21, text, len);
  buffer21[len] = '\0';
}

}  // extern "C"
