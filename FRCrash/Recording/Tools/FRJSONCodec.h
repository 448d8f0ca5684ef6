// Crash-time code: async-signal-safe, no allocation, no locks.
// The crash recorder's JSON reader and writer.
//
// The encoder streams JSON text through an output callback and keeps all of its state in a
// caller-owned FRJSONEncodeContext, so the report writer can use it from inside a crashed process:
// it allocates nothing, takes no locks and touches no global data. The decoder walks a JSON text
// and reports every element to a table of callbacks, working only in a buffer that the caller
// supplies. Both stop at the first non-zero status (of their own, of the output callback or of a
// decoder callback) and hand it back unchanged.
//
// C-compatible: the crash-time code and plain C callers include it as it is. The encoder, the
// decoder and the re-encoder (frjson_addJSONElement, frjson_addJSONFromFile) are units of their
// own: FRJSONEncoder.cpp, FRJSONDecoder.cpp, FRJSONReencoder.cpp.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// Dates as text (frdate_utcString) are no JSON and live in FRDate.h; included here for the units
// that still reach them through the codec (the system monitor's set-up, the report fixer).
#include "FRCrash/Recording/Tools/FRDate.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status codes. 0 is success; every other value stops the current operation.
enum {
  FRJSON_OK = 0,
  FRJSON_ERROR_INVALID_CHARACTER = 1,
  FRJSON_ERROR_DATA_TOO_LONG = 2,
  FRJSON_ERROR_CANNOT_ADD_DATA = 3,
  FRJSON_ERROR_INCOMPLETE = 4,
  FRJSON_ERROR_INVALID_DATA = 5,
  // More containers open at once than the encoder's level table or the decoder's depth limit
  // allows. Refusing keeps the encoder inside its table and the decoder's stack use bounded.
  FRJSON_ERROR_NESTING_TOO_DEEP = 6,
};

// A string length meaning "up to the terminating NUL".
#define FRJSON_SIZE_AUTOMATIC (-1)

// Entries of the encoder's level table; level 0 is the top level, so at most
// FRJSON_MAX_CONTAINER_LEVELS - 1 containers can be open at once.
#define FRJSON_MAX_CONTAINER_LEVELS 200

// The decoder refuses deeper nesting with FRJSON_ERROR_NESTING_TOO_DEEP. Well above what the
// encoder can write, so everything we write reads back.
#define FRJSON_MAX_DECODE_DEPTH 512

// Receives the encoder's output: `length` bytes (not NUL-terminated) at `data`. Returns a status;
// anything but 0 (usually FRJSON_ERROR_CANNOT_ADD_DATA) stops the encoder.
typedef int (*FRJSONAddDataFunc)(const char* data, int length, void* userData);

typedef struct {
  FRJSONAddDataFunc addJSONData;
  void* userData;
  // Number of open arrays and objects; 0 is the top level.
  int containerLevel;
  // Per level: is that container an object (true) or an array (false)? Entry 0 is false.
  bool isObject[FRJSON_MAX_CONTAINER_LEVELS];
  // True while nothing has been written into the current container yet.
  bool containerFirstEntry;
  bool prettyPrint;
} FRJSONEncodeContext;

// Decoder callbacks. `name` is the member name inside an object, NULL for array elements and for
// the top-level element. Strings are NUL-terminated UTF-8 in buffers that the decoder reuses:
// copy what you keep. A NULL entry accepts the element and does nothing.
typedef struct {
  int (*onBooleanElement)(const char* name, bool value, void* userData);
  int (*onFloatingPointElement)(const char* name, double value, void* userData);
  int (*onIntegerElement)(const char* name, int64_t value, void* userData);
  int (*onNullElement)(const char* name, void* userData);
  int (*onStringElement)(const char* name, const char* value, void* userData);
  int (*onBeginObject)(const char* name, void* userData);
  int (*onBeginArray)(const char* name, void* userData);
  int (*onEndContainer)(void* userData);
  // Called once after the top-level element was decoded without error.
  int (*onEndData)(void* userData);
} FRJSONDecodeCallbacks;

// "Invalid character", "Data too long", ... for a status code; "(unknown error)" otherwise.
const char* frjson_stringForError(int error);

// ---- Encoding ------------------------------------------------------------------------------
// Every add and begin operation first writes the separator and, inside an object, the element's
// name (a NULL name there fails with FRJSON_ERROR_INVALID_DATA); at the top level and inside
// arrays the name is ignored.

int frjson_beginEncode(FRJSONEncodeContext* context, bool prettyPrint,
                       FRJSONAddDataFunc addJSONData, void* userData);
// Closes every open container.
int frjson_endEncode(FRJSONEncodeContext* context);

int frjson_addBooleanElement(FRJSONEncodeContext* context, const char* name, bool value);
// Six significant digits, as "%lg" writes them in the C locale. A value that is not finite is
// written as null, which every reader accepts, where a bare inf or nan would make the whole
// document unreadable.
int frjson_addFloatingPointElement(FRJSONEncodeContext* context, const char* name, double value);
int frjson_addIntegerElement(FRJSONEncodeContext* context, const char* name, int64_t value);
int frjson_addNullElement(FRJSONEncodeContext* context, const char* name);
// A NULL value writes null. `length` may be FRJSON_SIZE_AUTOMATIC. Backspace, tab, line feed,
// form feed and carriage return get their short escapes, every other byte below 0x20 is written
// as \u00XX; bytes from 0x80 up pass through unchanged.
int frjson_addStringElement(FRJSONEncodeContext* context, const char* name, const char* value,
                            int length);
// One string streamed in pieces: begin, any number of appends, end.
int frjson_beginStringElement(FRJSONEncodeContext* context, const char* name);
int frjson_appendStringElement(FRJSONEncodeContext* context, const char* value, int length);
int frjson_endStringElement(FRJSONEncodeContext* context);
// Bytes as one string of upper-case hexadecimal pairs. A length of 0 or less appends nothing.
int frjson_addDataElement(FRJSONEncodeContext* context, const char* name, const void* value,
                          int length);
int frjson_beginDataElement(FRJSONEncodeContext* context, const char* name);
int frjson_appendDataElement(FRJSONEncodeContext* context, const void* value, int length);
int frjson_endDataElement(FRJSONEncodeContext* context);

int frjson_beginArray(FRJSONEncodeContext* context, const char* name);
int frjson_beginObject(FRJSONEncodeContext* context, const char* name);
// Closes the innermost container; does nothing at the top level.
int frjson_endContainer(FRJSONEncodeContext* context);

// Decodes `jsonData` and re-encodes it into `context`, its top-level element under `name`.
// With `closeLastContainer` clear, the embedded top-level container is left open so the caller
// can add members to it; with it set, every container opened here is closed again, even when
// the text was truncated. Names and strings of any length pass through in pieces; a text cut
// inside one still leaves a well-formed document (the string closed, a name without its value
// given null).
int frjson_addJSONElement(FRJSONEncodeContext* context, const char* name, const char* jsonData,
                          int jsonDataLength, bool closeLastContainer);
// The same for the contents of a file, read in pieces into a stack buffer.
int frjson_addJSONFromFile(FRJSONEncodeContext* context, const char* name, const char* filename,
                           bool closeLastContainer);

// ---- Decoding ------------------------------------------------------------------------------

// Decodes one JSON element of `data` (bytes after it are not looked at), then calls onEndData.
// The first quarter of `stringBuffer` holds member names, the rest string values and number
// texts. On failure `errorOffset` (if not NULL) receives the offset at which decoding stopped.
int frjson_decode(const char* data, int length, char* stringBuffer, int stringBufferLength,
                  const FRJSONDecodeCallbacks* callbacks, void* userData, int* errorOffset);

#ifdef __cplusplus
}
#endif
