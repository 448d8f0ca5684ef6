// Crash-time code: async-signal-safe, no allocation, no locks.
// The decoder's context and entry, for the re-encoder (FRJSONReencoder.cpp), which drives the
// decoder with a refill function and takes names and strings in pieces. Callers use frjson_decode
// (FRJSONCodec.h). Internal to the codec.
//
// The decoder is iterative, with the kinds of the open containers in a bit table: deeply nested
// input costs no stack, and nesting beyond FRJSON_MAX_DECODE_DEPTH is refused. When the data runs
// out in the middle of a token and a refill function is set (the file variant), the decoder asks
// it for more and retries the token; the refill may move the unread bytes, so positions are always
// taken afresh from the context after it.
#pragma once

#include "FRCrash/Recording/Tools/FRJSONCodec.h"

namespace frjson {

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

// An empty context over length bytes at data (none when data is NULL or length negative). The
// first quarter of stringBuffer holds member names, the rest string values and number texts.
void decoderInit(FRJSONDecodeContext* d, const char* data, int length, char* stringBuffer,
                 int stringBufferLength, const FRJSONDecodeCallbacks* callbacks, void* userData);

// Decodes one element, then calls onEndData. On failure *errorOffset (if errorOffset is not NULL)
// receives the read position's offset from dataStart.
int runDecoder(FRJSONDecodeContext* d, const char* dataStart, int* errorOffset);

}  // namespace frjson
