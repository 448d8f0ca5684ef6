/*
 * Converts fnd::Value trees to JSON bytes and back, on top of the crash recorder's C encoder and
 * decoder. Encoding walks a value recursively and feeds each piece to the frjson_ add, begin and
 * end calls, while appendToBytes collects the output in an fnd::Bytes. Decoding hands
 * frjson_decode a callback table whose static functions forward each element to the codec.
 * beginContainer, addElement and endContainer then keep a stack of open containers:
 * currentContainer_ is the innermost one and topLevelContainer_ is the first one begun and the
 * result. failWith keeps only the first description of a failure, and encode and decode fill in a
 * generic one when nothing else described the status.
 */
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "FRCrash/Recording/Tools/FRDate.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

namespace {

// Text from the decoder's UTF-8. Valid text (nearly always) is taken as it is; otherwise every
// byte that does not start a well-formed sequence becomes U+FFFD. Crash reports can carry
// damaged text (a thread name cut inside a character, a string read from random memory); the
// rest of the report must survive it.
std::string textFromUTF8(const char* s) {
  size_t n = strlen(s);
  if (fnd::isValidUTF8(std::string_view(s, n))) {
    return std::string(s, n);
  }
  std::string out;
  out.reserve(n + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    // Lead bytes 0xC2–0xDF start two-byte sequences, 0xE0–0xEF three-byte and 0xF0–0xF4 four-byte
    // ones. Any other byte from 0x80 up (a continuation byte, 0xC0, 0xC1, 0xF5 and above) keeps
    // len 1, fails the check below and is replaced.
    size_t len = 1;
    unsigned char c = p[i];
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // Example: in "A\xE2\x82" the byte 0xE2 at i=1 wants 3 bytes, but 1+3 > 3, so it becomes
    // U+FFFD. The lone 0x82 after it then becomes a second U+FFFD.
    if (c < 0x80 || (i + len <= n && fnd::isValidUTF8(std::string_view(s + i, len)))) {
      out.append(s + i, c < 0x80 ? 1 : len);
      i += c < 0x80 ? 1 : len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing one byte rather than len keeps a well-formed sequence that starts inside a
      // broken one.
      i++;
    }
  }
  return out;
}

// The encoder's output callback, with userData the fnd::Bytes given to frjson_beginEncode. It
// always returns FRJSON_OK, so output never stops the encoder.
int appendToBytes(const char* data, int length, void* userData) {
  auto* bytes = static_cast<fnd::Bytes*>(userData);
  bytes->insert(bytes->end(), reinterpret_cast<const uint8_t*>(data),
                reinterpret_cast<const uint8_t*>(data) + length);
  return FRJSON_OK;
}

// Whole seconds since 1970, truncated towards zero, kept inside what time_t can hold.
time_t secondsForDate(double seconds) {
  // NaN and the infinities map to the epoch.
  if (!std::isfinite(seconds)) {
    return 0;
  }
  seconds = std::trunc(seconds);
  // Bounds just inside the int64_t range. A larger double is clamped before the cast (1e19 gives
  // INT64_MAX), because converting an out-of-range double is undefined.
  if (seconds >= 9.2e18) return static_cast<time_t>(INT64_MAX);
  if (seconds <= -9.2e18) return static_cast<time_t>(INT64_MIN);
  return static_cast<time_t>(seconds);
}

}  // namespace

// The decoder's callbacks: each builds one piece of the result on the codec it is handed.
struct FRJSONCodecCallbacks {
  static FRJSONCodec* codec(void* userData) { return static_cast<FRJSONCodec*>(userData); }

  static int onBooleanElement(const char* name, bool value, void* userData) {
    return codec(userData)->addElement(fnd::Value(value), name);
  }
  static int onFloatingPointElement(const char* name, double value, void* userData) {
    return codec(userData)->addElement(fnd::Value(value), name);
  }
  static int onIntegerElement(const char* name, int64_t value, void* userData) {
    return codec(userData)->addElement(fnd::Value(static_cast<long long>(value)), name);
  }
  static int onNullElement(const char* name, void* userData) {
    FRJSONCodec* c = codec(userData);
    const fnd::Value& current = c->currentContainer_;
    // Nulls are dropped only inside a container of the kind the option names. A null with no
    // container open still reaches addElement and fails there.
    if ((c->ignoreNullsInArrays_ && current.isArray()) ||
        (c->ignoreNullsInObjects_ && current.isDictionary())) {
      return FRJSON_OK;
    }
    return c->addElement(fnd::Value::null(), name);
  }
  static int onStringElement(const char* name, const char* value, void* userData) {
    // Damaged UTF-8 becomes U+FFFD here instead of failing the whole decode.
    return codec(userData)->addElement(fnd::Value(textFromUTF8(value)), name);
  }
  static int onBeginObject(const char* name, void* userData) {
    return codec(userData)->beginContainer(fnd::Value::dictionary(), name);
  }
  static int onBeginArray(const char* name, void* userData) {
    return codec(userData)->beginContainer(fnd::Value::array(), name);
  }
  static int onEndContainer(void* userData) { return codec(userData)->endContainer(); }
  // Nothing is left to finish at the end: the result already sits in topLevelContainer_.
  static int onEndData(void*) { return FRJSON_OK; }
};

// The callback table follows the field order of FRJSONDecodeCallbacks. Encode options set
// prettyPrint_ and sorted_, and decode options set the two null filters.
FRJSONCodec::FRJSONCodec(int encodeOptions, int decodeOptions)
    : callbacks_{FRJSONCodecCallbacks::onBooleanElement,
                 FRJSONCodecCallbacks::onFloatingPointElement,
                 FRJSONCodecCallbacks::onIntegerElement,
                 FRJSONCodecCallbacks::onNullElement,
                 FRJSONCodecCallbacks::onStringElement,
                 FRJSONCodecCallbacks::onBeginObject,
                 FRJSONCodecCallbacks::onBeginArray,
                 FRJSONCodecCallbacks::onEndContainer,
                 FRJSONCodecCallbacks::onEndData},
      prettyPrint_((encodeOptions & FRJSONEncodeOptionPrettyPrint) != 0),
      sorted_((encodeOptions & FRJSONEncodeOptionSorted) != 0),
      ignoreNullsInArrays_((decodeOptions & FRJSONDecodeOptionIgnoreNullsInArrays) != 0),
      ignoreNullsInObjects_((decodeOptions & FRJSONDecodeOptionIgnoreNullsInObjects) != 0) {}

std::shared_ptr<FRJSONCodec> FRJSONCodec::codecWithEncodeOptions(int encodeOptions,
                                                                 int decodeOptions) {
  return std::make_shared<FRJSONCodec>(encodeOptions, decodeOptions);
}

void FRJSONCodec::failWith(std::string description) {
  // The first description wins, so an element's specific message outlives the generic status text
  // that encode and decode add afterwards.
  if (!error_) {
    error_ = fnd::Error::withDescription(FRJSONCodecErrorDomain, 0, std::move(description));
  }
}

// ---- Encoding ------------------------------------------------------------------------------

int FRJSONCodec::encodeObject(FRJSONEncodeContext* context, const fnd::Value& object,
                              const char* name) {
  int rc;
  switch (object.type()) {
    case fnd::Value::Type::String: {
      const std::string& s = object.string();
      // The C encoder takes the length as an int, so a longer string is refused before the call.
      if (s.size() > static_cast<size_t>(INT_MAX)) {
        return FRJSON_ERROR_DATA_TOO_LONG;
      }
      rc = frjson_addStringElement(context, name, s.data(), static_cast<int>(s.size()));
      // Only this status gets a description naming the value. Other statuses are described later
      // by encode from frjson_stringForError.
      if (rc == FRJSON_ERROR_INVALID_CHARACTER) {
        failWith(fnd::format("Invalid character in %@", object));
      }
      return rc;
    }
    case fnd::Value::Type::Real:
      return frjson_addFloatingPointElement(context, name, object.doubleValue());
    case fnd::Value::Type::Bool:
      return frjson_addBooleanElement(context, name, object.boolValue());
    case fnd::Value::Type::Integer:
      return frjson_addIntegerElement(context, name, object.integerValue());
    case fnd::Value::Type::Array:
      if ((rc = frjson_beginArray(context, name)) != FRJSON_OK) {
        return rc;
      }
      for (const fnd::Value& element : object.elements()) {
        // Array elements carry no name, because the encoder ignores names inside arrays.
        if ((rc = encodeObject(context, element, nullptr)) != FRJSON_OK) {
          return rc;
        }
      }
      return frjson_endContainer(context);
    case fnd::Value::Type::Dictionary:
      if ((rc = frjson_beginObject(context, name)) != FRJSON_OK) {
        return rc;
      }
      // Sorting by std::string comparison gives a fixed, byte-wise key order. Without it, keys
      // come out in the order entries() yields them.
      if (sorted_) {
        std::vector<std::string> keys = object.keys();
        std::sort(keys.begin(), keys.end());
        for (const std::string& key : keys) {
          if ((rc = encodeObject(context, object.get(key), key.c_str())) != FRJSON_OK) {
            return rc;
          }
        }
      } else {
        for (const auto& [key, value] : object.entries()) {
          if ((rc = encodeObject(context, value, key.c_str())) != FRJSON_OK) {
            return rc;
          }
        }
      }
      return frjson_endContainer(context);
    case fnd::Value::Type::Null:
      return frjson_addNullElement(context, name);
    case fnd::Value::Type::Date: {
      char text[21];
      // Dates become UTC strings, so they decode back as strings, not dates.
      frdate_utcString(secondsForDate(object.dateValue()), text);
      return frjson_addStringElement(context, name, text, FRJSON_SIZE_AUTOMATIC);
    }
    case fnd::Value::Type::Data: {
      const fnd::Bytes& bytes = object.bytes();
      if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return FRJSON_ERROR_DATA_TOO_LONG;
      }
      // Bytes are written as one upper-case hexadecimal string and read back as a string.
      return frjson_addDataElement(context, name, bytes.data(), static_cast<int>(bytes.size()));
    }
    default:
      // A type with no JSON form stops the encode and names that type.
      failWith(fnd::format("Could not determine type of %@", object.typeName()));
      return FRJSON_ERROR_INVALID_DATA;
  }
}

fnd::Value FRJSONCodec::encode(const fnd::Value& object, int encodeOptions,
                               fnd::OptionalError* error) {
  fnd::Bytes bytes;
  FRJSONEncodeContext context;
  frjson_beginEncode(&context, (encodeOptions & FRJSONEncodeOptionPrettyPrint) != 0, appendToBytes,
                     &bytes);
  // Each call builds a fresh codec, so sorted_ comes from these encodeOptions. Pretty printing
  // travels in the context instead.
  auto codec = codecWithEncodeOptions(encodeOptions, FRJSONDecodeOptionNone);
  int rc = codec->encodeObject(&context, object, nullptr);
  if (rc != FRJSON_OK) {
    // A failure always explains itself, also where no element named its cause (too deep a
    // nesting, a name the encoder refused).
    codec->failWith(frjson_stringForError(rc));
  }
  if (error != nullptr) {
    *error = codec->error_;
  }
  // On failure, output written before the error is discarded and an empty value is returned.
  if (rc != FRJSON_OK) {
    return fnd::Value();
  }
  return fnd::Value::data(std::move(bytes));
}

// ---- Decoding ------------------------------------------------------------------------------

int FRJSONCodec::addElement(const fnd::Value& element, const char* name) {
  // Only a container can be the top-level element. Decoding "42" fails here with "Type ... not
  // allowed as top level container".
  if (currentContainer_.isNone()) {
    failWith(fnd::format("Type %@ not allowed as top level container", element.typeName()));
    return FRJSON_ERROR_INVALID_DATA;
  }
  if (currentContainer_.isDictionary()) {
    if (name == nullptr) {
      return FRJSON_ERROR_INVALID_DATA;  // the decoder names every member; kept as a guard
    }
    currentContainer_.set(textFromUTF8(name), element);
  } else {
    currentContainer_.append(element);
  }
  return FRJSON_OK;
}

int FRJSONCodec::beginContainer(fnd::Value container, const char* name) {
  // The first container begun becomes the result. Later containers are first added as elements of
  // the current one and then become current themselves.
  if (topLevelContainer_.isNone()) {
    topLevelContainer_ = container;
  } else {
    int rc = addElement(container, name);
    if (rc != FRJSON_OK) {
      return rc;
    }
  }
  currentContainer_ = container;
  containerStack_.push_back(std::move(container));
  return FRJSON_OK;
}

int FRJSONCodec::endContainer() {
  if (containerStack_.empty()) {
    failWith("Already at the top level; no container left to end");
    return FRJSON_ERROR_INVALID_DATA;
  }
  containerStack_.pop_back();
  // Once the outermost container closes, currentContainer_ is none, so any later element fails in
  // addElement.
  currentContainer_ = containerStack_.empty() ? fnd::Value() : containerStack_.back();
  return FRJSON_OK;
}

fnd::Value FRJSONCodec::decode(const void* bytes, size_t length, int decodeOptions,
                               fnd::OptionalError* error) {
  auto codec = codecWithEncodeOptions(FRJSONEncodeOptionNone, decodeOptions);
  // The decoder gives a quarter of its buffer to member names and the rest to string values; no
  // name or string is longer than the text, so a buffer of four times the text cuts none of
  // them. Small texts use the stack: a heap block of this size is a "large" request, which makes
  // malloc consolidate every small block freed since, and decoding frees many.
  char scratch[10001] = {};
  std::vector<char> largeScratch;
  char* buffer = scratch;
  size_t bufferLength = sizeof(scratch);
  int errorOffset = 0;
  int rc;
  // This bound keeps 4 * (length + 2) inside an int. At the limit, INT_MAX / 4 - 8 = 536870903
  // gives a buffer of 2147483620 bytes.
  if (length > static_cast<size_t>(INT_MAX / 4 - 8)) {
    rc = FRJSON_ERROR_DATA_TOO_LONG;
  } else {
    // Texts up to 2498 bytes need at most 4 * 2500 = 10000 bytes and stay on the stack. A
    // 3000-byte text needs 12008 bytes and uses the vector.
    if (4 * (length + 2) > bufferLength) {
      largeScratch.resize(4 * (length + 2));
      buffer = largeScratch.data();
      bufferLength = largeScratch.size();
    }
    rc = frjson_decode(static_cast<const char*>(bytes), static_cast<int>(length), buffer,
                       static_cast<int>(bufferLength), codec->callbacks(), codec.get(),
                       &errorOffset);
  }
  // A description set by a callback takes precedence. Otherwise the status text and the offset
  // where decoding stopped are recorded.
  if (rc != FRJSON_OK && !codec->error_) {
    codec->failWith(fnd::format("%s (offset %d)", frjson_stringForError(rc), errorOffset));
  }
  if (error != nullptr) {
    *error = codec->error_;
  }
  // With KeepPartialObject, whatever was built before the failure is returned together with the
  // error.
  if (rc == FRJSON_OK || (decodeOptions & FRJSONDecodeOptionKeepPartialObject) != 0) {
    return codec->topLevelContainer_;
  }
  return fnd::Value();
}

fnd::Value FRJSONCodec::decode(const fnd::Bytes& jsonData, int decodeOptions,
                               fnd::OptionalError* error) {
  return decode(jsonData.data(), jsonData.size(), decodeOptions, error);
}

fnd::Value FRJSONCodec::decode(const fnd::Value& jsonData, int decodeOptions,
                               fnd::OptionalError* error) {
  if (jsonData.isString()) {
    // A string value is decoded from its UTF-8 bytes.
    const std::string& s = jsonData.string();
    return decode(s.data(), s.size(), decodeOptions, error);
  }
  // Anything that is not data reads as no bytes at all: "Incomplete data (offset 0)".
  const fnd::Bytes& bytes = jsonData.bytes();
  return decode(bytes.data(), bytes.size(), decodeOptions, error);
}
