/*
 * Compresses and decompresses whole byte buffers as gzip in a single pass through zlib, reading
 * the input in place. Compression deflates into one buffer sized for the worst case and then trims
 * it. Decompression inflates in fixed-size chunks and restarts for each further gzip member. Both
 * report failures through fillZlibError, which turns the zlib status into text with
 * FRGZipStatusText, and both clear the out-slot on success.
 */
#include "FRCrash/Reporting/FRGZip.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "platform/foundation/Format.h"

namespace {

// 15 window bits plus 16 for the gzip wrapper.
constexpr int kGZipWindowBits = 31;
constexpr int kMemoryLevel = 9;
constexpr size_t kInflateChunk = 4096;

std::string errorDomain() {
  // The domain is the type name that fnd::Value gives a data value.
  return fnd::Value::data(fnd::Bytes()).typeName();
}

// format is one of "deflateInit2: %@", "deflate: %@", "inflateInit2: %@", "inflate: %@".
bool fillZlibError(fnd::OptionalError* error, const char* format, int status) {
  return fillError(error, errorDomain(), 0, format, FRGZipStatusText(status));
}

}  // namespace

std::string FRGZipStatusText(int status) {
  switch (status) {
    case Z_OK:
      return "OK";
    case Z_STREAM_END:
      return "End of stream";
    case Z_NEED_DICT:
      return "NEED_DICT";
    case Z_ERRNO:
      return fnd::format("errno: %s", strerror(errno));
    case Z_STREAM_ERROR:
      return "Invalid stream state";
    case Z_DATA_ERROR:
      return "Invalid data";
    case Z_MEM_ERROR:
      return "Insufficient memory";
    case Z_BUF_ERROR:
      return "Output buffer too small";
    case Z_VERSION_ERROR:
      return "Incorrect zlib version";
    default:
      return fnd::format("Unknown error: %d", status);
  }
}

std::optional<fnd::Bytes> gzippedWithCompressionLevel(const fnd::Bytes& data, int32_t level,
                                                      fnd::OptionalError* error) {
  // Empty input gives empty output rather than a gzip stream of nothing, and gunzippedWithError
  // maps empty input back to empty, so the pair still round-trips.
  if (data.empty()) {
    clearError(error);
    return fnd::Bytes();
  }
  if (data.size() > UINT32_MAX) {
    // zlib counts its input in 32 bits; one pass cannot take more.
    fillZlibError(error, "deflateInit2: %@", Z_BUF_ERROR);
    return std::nullopt;
  }
  z_stream stream;
  // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its own allocator.
  memset(&stream, 0, sizeof(stream));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status =
      deflateInit2(&stream, level, Z_DEFLATED, kGZipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    fillZlibError(error, "deflateInit2: %@", status);
    return std::nullopt;
  }
  // Room for the worst case of incompressible input plus the gzip header and trailer.
  size_t capacity = static_cast<size_t>(static_cast<double>(data.size()) * 1.02 + 50);
  // The buffer takes the full estimate from the start and is cut to total_out once deflate
  // finishes.
  fnd::Bytes output(capacity);
  do {
    // Each pass resumes where the last output stopped. With Z_FINISH, deflate returns Z_OK while
    // work remains and Z_STREAM_END once the trailer is written.
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(capacity - stream.total_out);
    status = deflate(&stream, Z_FINISH);
  } while (status == Z_OK);
  // Any other status, including Z_BUF_ERROR when the room runs out, fails the whole call.
  if (status != Z_STREAM_END) {
    fillZlibError(error, "deflate: %@", status);
    deflateEnd(&stream);
    return std::nullopt;
  }
  output.resize(stream.total_out);
  clearError(error);
  deflateEnd(&stream);
  return output;
}

std::optional<fnd::Bytes> gunzippedWithError(const fnd::Bytes& data, fnd::OptionalError* error) {
  if (data.empty()) {
    clearError(error);
    return fnd::Bytes();
  }
  if (data.size() > UINT32_MAX) {
    fillZlibError(error, "inflateInit2: %@", Z_BUF_ERROR);
    return std::nullopt;
  }
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = inflateInit2(&stream, kGZipWindowBits);
  if (status != Z_OK) {
    fillZlibError(error, "inflateInit2: %@", status);
    return std::nullopt;
  }
  fnd::Bytes output;
  // Twice the compressed size is only a first guess; the vector grows past it as needed.
  output.reserve(data.size() * 2);
  unsigned char chunk[kInflateChunk];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    // A truncated stream uses up its input, then makes no progress and returns Z_BUF_ERROR,
    // reported as "inflate: Output buffer too small".
    if (status != Z_OK && status != Z_STREAM_END) {
      fillZlibError(error, "inflate: %@", status);
      inflateEnd(&stream);
      return std::nullopt;
    }
    output.insert(output.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
    if (status == Z_STREAM_END) {
      // Another member follows: read it too rather than drop its contents.
      if (stream.avail_in >= 2 && stream.next_in[0] == 0x1f && stream.next_in[1] == 0x8b) {
        // The reset keeps next_in and avail_in, so inflation continues at the next member's
        // header.
        inflateReset(&stream);
        continue;
      }
      break;
    }
  }
  clearError(error);
  inflateEnd(&stream);
  return output;
}
