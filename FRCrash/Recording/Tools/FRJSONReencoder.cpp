// Crash-time code: no allocation, no locks, no exceptions, fixed stack buffers. Besides the
// encoder and decoder it calls only open/read/close (the file variant), memmove and the logger.
//
// Re-encoding an existing JSON text into a running encode: the decoder's callbacks forward every
// element to the encoder, names and strings in pieces as they are read.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRJSONDecoder.h"
#include "FRCrash/Recording/Tools/FRJSONEncoder.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

using frjson::appendNamePiece;
using frjson::beginNamePieces;
using frjson::decoderInit;
using frjson::endNamePieces;
using frjson::FRJSONDecodeContext;
using frjson::kNameWritten;
using frjson::runDecoder;
using frjson::StringStream;

namespace {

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
  // The encoder level on entry, so that only the embedded top-level container is kept open
  // wherever in the document the text is embedded, and the name its top-level element gets.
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

}  // extern "C"
