// Crash-time code: async-signal-safe, no allocation, no locks.
// What the encoder, decoder and re-encoder share: the texts of their status codes. The three live
// in FRJSONEncoder.cpp, FRJSONDecoder.cpp and FRJSONReencoder.cpp; FRJSONCodec.h is their
// interface.
#include "FRCrash/Recording/Tools/FRJSONCodec.h"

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

}  // extern "C"
