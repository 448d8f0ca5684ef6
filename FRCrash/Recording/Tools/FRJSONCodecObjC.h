// JSON bytes to and from dynamic values (dictionaries, arrays, texts, numbers, null, dates and
// data), over the crash recorder's own streaming codec. Ordinary C++: it allocates, so it is for
// code that runs outside crash handling (the facade, filters, sinks, installations).
//
// Decoding always yields mutable containers. Encoding writes booleans as true/false, integers in
// full, real numbers with six significant digits, dates as ISO-8601 UTC text and data as
// upper-case hexadecimal text.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Encode options (bits).
inline constexpr int FRJSONEncodeOptionNone = 0;
inline constexpr int FRJSONEncodeOptionPrettyPrint = 1;
// Dictionary keys in sorted order instead of insertion order.
inline constexpr int FRJSONEncodeOptionSorted = 2;

// Decode options (bits).
inline constexpr int FRJSONDecodeOptionNone = 0;
// A null inside an array is dropped.
inline constexpr int FRJSONDecodeOptionIgnoreNullsInArrays = 1;
// A member whose value is null is dropped.
inline constexpr int FRJSONDecodeOptionIgnoreNullsInObjects = 2;
// On a decode error, return what was built so far instead of nothing.
inline constexpr int FRJSONDecodeOptionKeepPartialObject = 4;

// Every error of this class: this domain, code 0, the message as description.
inline constexpr const char* FRJSONCodecErrorDomain = "FRJSONCodecObjC";

class FRJSONCodec {
 public:
  FRJSONCodec(int encodeOptions, int decodeOptions);
  static std::shared_ptr<FRJSONCodec> codecWithEncodeOptions(int encodeOptions, int decodeOptions);

  FRJSONCodec(const FRJSONCodec&) = delete;
  FRJSONCodec& operator=(const FRJSONCodec&) = delete;

  // The JSON bytes of `object` as a data value, or none on failure (with `error` set).
  static fnd::Value encode(const fnd::Value& object, int encodeOptions,
                           fnd::OptionalError* error = nullptr);

  // The top-level container (a mutable dictionary or array) of the JSON in `jsonData` (a data
  // value; a text value is read as its UTF-8 bytes), or none on failure (with `error` set) unless
  // FRJSONDecodeOptionKeepPartialObject asks for the part built before the failure.
  //
  // Strings and names are texts; bytes in them that are not valid UTF-8 each become U+FFFD, so
  // one damaged string never costs a whole crash report, and array positions and member names
  // stay where they were.
  static fnd::Value decode(const fnd::Value& jsonData, int decodeOptions,
                           fnd::OptionalError* error = nullptr);
  static fnd::Value decode(const fnd::Bytes& jsonData, int decodeOptions,
                           fnd::OptionalError* error = nullptr);
  static fnd::Value decode(const void* bytes, size_t length, int decodeOptions,
                           fnd::OptionalError* error = nullptr);

  // The state of one decode run.
  const fnd::Value& topLevelContainer() const { return topLevelContainer_; }
  void setTopLevelContainer(fnd::Value v) { topLevelContainer_ = std::move(v); }
  const fnd::Value& currentContainer() const { return currentContainer_; }
  void setCurrentContainer(fnd::Value v) { currentContainer_ = std::move(v); }
  const std::vector<fnd::Value>& containerStack() const { return containerStack_; }
  const FRJSONDecodeCallbacks* callbacks() const { return &callbacks_; }
  const fnd::Value& serializedData() const { return serializedData_; }
  void setSerializedData(fnd::Value v) { serializedData_ = std::move(v); }
  const fnd::OptionalError& error() const { return error_; }
  void setError(fnd::OptionalError e) { error_ = std::move(e); }

  bool prettyPrint() const { return prettyPrint_; }
  void setPrettyPrint(bool v) { prettyPrint_ = v; }
  bool sorted() const { return sorted_; }
  void setSorted(bool v) { sorted_ = v; }
  bool ignoreNullsInArrays() const { return ignoreNullsInArrays_; }
  void setIgnoreNullsInArrays(bool v) { ignoreNullsInArrays_ = v; }
  bool ignoreNullsInObjects() const { return ignoreNullsInObjects_; }
  void setIgnoreNullsInObjects(bool v) { ignoreNullsInObjects_ = v; }

 private:
  friend struct FRJSONCodecCallbacks;

  int encodeObject(FRJSONEncodeContext* context, const fnd::Value& object, const char* name);
  int addElement(const fnd::Value& element, const char* name);
  int beginContainer(fnd::Value container, const char* name);
  int endContainer();
  // Keeps the first error: it names the cause, later ones only its consequences.
  void failWith(std::string description);

  fnd::Value topLevelContainer_;
  fnd::Value currentContainer_;
  std::vector<fnd::Value> containerStack_;
  FRJSONDecodeCallbacks callbacks_;
  fnd::Value serializedData_;
  fnd::OptionalError error_;
  bool prettyPrint_ = false;
  bool sorted_ = false;
  bool ignoreNullsInArrays_ = false;
  bool ignoreNullsInObjects_ = false;
};
