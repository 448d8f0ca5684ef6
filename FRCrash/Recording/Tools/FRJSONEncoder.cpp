// Crash-time code: no allocation, no locks, no exceptions, fixed stack buffers. The only calls
// made are the output callback and memcpy/strlen; numbers are converted by our own FRDoubleFormat.
#include "FRCrash/Recording/Tools/FRJSONEncoder.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "FRCrash/Recording/Tools/FRDoubleFormat.h"

namespace frjson {

const char kNameWritten[] = "";

}  // namespace frjson

using frjson::kNameWritten;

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

namespace frjson {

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

}  // namespace frjson

// ============================================================================================
// Encoder

extern "C" {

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
