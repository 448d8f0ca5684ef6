// Crash-time code: async-signal-safe, no allocation, no locks.
// What the re-encoder (FRJSONReencoder.cpp) needs of the encoder beyond FRJSONCodec.h: member
// names written in pieces, and the name that says an element's name is already written. Internal
// to the codec.
#pragma once

#include "FRCrash/Recording/Tools/FRJSONCodec.h"

namespace frjson {

// Passed as the name of an element whose separator and name were already written piece by piece
// (names of any length pass through the re-encoder that way): the encoder writes only the value.
// Compared by address.
extern const char kNameWritten[];

// A member name written in pieces: separator, indentation and opening quote, then the pieces
// (escaped), then the closing quote and colon.
int beginNamePieces(FRJSONEncodeContext* ctx);
int appendNamePiece(FRJSONEncodeContext* ctx, const char* data, int length);
int endNamePieces(FRJSONEncodeContext* ctx);

}  // namespace frjson
