// gzip (RFC 1952) compression and decompression of byte buffers through zlib.
//
// Both report failure through the error out-slot (a null pointer when the caller does not want
// it) and an empty optional; on success the out-slot is cleared. Errors have the domain "NSData",
// code 0 and a description naming the zlib call and its status, such as "inflate: Invalid data".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// level: zlib's 0-9, or -1 for its default.
std::optional<fnd::Bytes> gzippedWithCompressionLevel(const fnd::Bytes& data, int32_t level,
                                                      fnd::OptionalError* error);
// Concatenated gzip members (as "cat a.gz b.gz" gives) inflate to the concatenation of their
// contents, as the gzip tool reads them; bytes after the last member that do not start another
// member are ignored.
std::optional<fnd::Bytes> gunzippedWithError(const fnd::Bytes& data, fnd::OptionalError* error);

// The text for a zlib status code.
std::string FRGZipStatusText(int status);
