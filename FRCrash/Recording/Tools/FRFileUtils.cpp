// Crash-time code: see FRFileUtils.h. System calls, string functions and stack buffers only.
#include "FRCrash/Recording/Tools/FRFileUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

// Size of the stack buffer that frfu_writeFmtArgsToFD formats into before the text is written.
constexpr int kFormatBufferSize = 1024;

// Descriptor 0 would read as "not open" to the writer and reader records. A process started with
// standard input closed hands it out, so move such a descriptor out of the way.
int avoidZero(int fd) {
  if (fd != 0) return fd;
  // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from 3 up and keeps close-on-exec. If
  // it fails, -1 comes back and the original is still closed, so callers see an ordinary failed
  // open.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool isDirectory(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory here.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Loops over partial writes until every byte has gone out. Interrupted calls are retried, and a
// length of zero or less returns true without writing.
extern "C" bool frfu_writeBytesToFD(int fd, const char* bytes, int length) {
  const char* pos = bytes;
  while (length > 0) {
    ssize_t written = write(fd, pos, static_cast<size_t>(length));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of nothing would loop for ever; report it like a failure.
      FRLOG_ERROR("Could not write to fd %d: %s", fd, frfmt_errorText(written == 0 ? EIO : errno));
      return false;
    }
    length -= static_cast<int>(written);
    pos += written;
  }
  return true;
}

// Needs exactly length bytes. End of file or an error returns false, and the buffer may then hold
// some of the bytes.
extern "C" bool frfu_readBytesFromFD(int fd, char* buffer, int length) {
  char* pos = buffer;
  while (length > 0) {
    ssize_t bytesRead = read(fd, pos, static_cast<size_t>(length));
    if (bytesRead < 0 && errno == EINTR) continue;
    if (bytesRead < 0) {
      FRLOG_ERROR("Could not read from fd %d: %s", fd, frfmt_errorText(errno));
      return false;
    }
    if (bytesRead == 0) return false;  // end of file before everything arrived
    length -= static_cast<int>(bytesRead);
    pos += bytesRead;
  }
  return true;
}

extern "C" bool frfu_writeStringToFD(int fd, const char* string) {
  // An empty string returns false even though there was nothing to write.
  if (string == nullptr || *string == '\0') return false;
  return frfu_writeBytesToFD(fd, string, static_cast<int>(strlen(string)));
}

extern "C" bool frfu_writeFmtToFD(int fd, const char* fmt, ...) {
  if (fmt == nullptr || *fmt == '\0') return false;
  va_list args;
  va_start(args, fmt);
  bool result = frfu_writeFmtArgsToFD(fd, fmt, args);
  va_end(args);
  return result;
}

extern "C" bool frfu_writeFmtArgsToFD(int fd, const char* fmt, va_list args) {
  if (fmt == nullptr || *fmt == '\0') return false;
  char buffer[kFormatBufferSize];
  frfmt_vformat(buffer, sizeof(buffer), fmt, args);
  return frfu_writeStringToFD(fd, buffer);
}

// Reads one byte per call, so nothing past the newline is taken from fd. The newline is
// overwritten by the terminator: "ab\n" with maxLength 10 gives "ab" and returns 2. A longer line
// is cut at maxLength - 1 bytes, and the rest stays unread.
extern "C" int32_t frfu_readLineFromFD(int fd, char* buffer, int maxLength) {
  if (buffer == nullptr || maxLength <= 0) return -1;
  char* end = buffer + maxLength - 1;
  char* ch = buffer;
  while (ch < end) {
    ssize_t bytesRead = read(fd, ch, 1);
    if (bytesRead < 0 && errno == EINTR) continue;
    if (bytesRead < 0) {
      FRLOG_ERROR("Could not read from fd %d: %s", fd, frfmt_errorText(errno));
      *ch = '\0';
      return -1;
    }
    if (bytesRead == 0 || *ch == '\n') break;
    ch++;
  }
  *ch = '\0';
  return static_cast<int32_t>(ch - buffer);
}

// Each directory is created with mode 0700. The scan starts after the first byte, so the root "/"
// is never created.
extern "C" bool frfu_makePath(const char* absolutePath) {
  if (absolutePath == nullptr) return false;
  char path[PATH_MAX];
  size_t length = strlen(absolutePath);
  if (length >= sizeof(path)) {
    FRLOG_ERROR("Could not create directory %s: %s", absolutePath, frfmt_errorText(ENAMETOOLONG));
    return false;
  }
  memcpy(path, absolutePath, length + 1);
  // Create every prefix that ends just before a "/", then the whole path.
  for (char* p = path + 1;; p++) {
    bool atEnd = *p == '\0';
    if (*p != '/' && !atEnd) continue;
    if (p[-1] == '/') {  // repeated or trailing slash
      if (atEnd) break;
      continue;
    }
    char saved = *p;
    *p = '\0';
    // EEXIST on a real directory falls through, so prefixes that already exist are accepted.
    if (mkdir(path, 0700) < 0) {
      int error = errno;
      // Something in the way that is not a directory is a failure, not "already there".
      if (error != EEXIST || !isDirectory(path)) {
        FRLOG_ERROR("Could not create directory %s: %s", path,
                    frfmt_errorText(error == EEXIST ? ENOTDIR : error));
        return false;
      }
    }
    *p = saved;
    if (atEnd) break;
  }
  return true;
}

extern "C" bool frfu_removeFile(const char* path, bool mustExist) {
  if (path == nullptr) return false;
  int result = unlink(path);
  // unlink refuses a directory with EISDIR or EPERM depending on the system. lstat keeps rmdir
  // from following a symbolic link, and rmdir removes only empty directories.
  if (result != 0 && (errno == EISDIR || errno == EPERM)) {
    // unlink refuses directories; an empty one goes with rmdir.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) result = rmdir(path);
  }
  if (result != 0) {
    // A missing file returns false either way; it is logged only when mustExist is set.
    if (mustExist || errno != ENOENT) {
      FRLOG_ERROR("Could not delete %s: %s", path, frfmt_errorText(errno));
    }
    return false;
  }
  return true;
}

// ----- Buffered writer -----

extern "C" bool frfu_openBufferedWriter(FRBufferedWriter* writer, const char* path,
                                        char* writeBuffer, int writeBufferLength) {
  // The fields are set before open, so after a failed open fd is -1 and writes to this writer
  // return false.
  writer->buffer = writeBuffer;
  writer->bufferLength = writeBufferLength;
  writer->position = 0;
  writer->fd = -1;
  // O_EXCL makes the open fail when the file already exists, so an existing file is never written
  // over.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) fd = avoidZero(fd);
  if (fd < 0) {
    FRLOG_ERROR("Could not open crash report file %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  writer->fd = fd;
  return true;
}

extern "C" void frfu_closeBufferedWriter(FRBufferedWriter* writer) {
  // Buffered bytes are flushed before the descriptor closes, and fd goes back to -1 so a second
  // close does nothing.
  if (writer->fd > 0) {
    frfu_flushBufferedWriter(writer);
    close(writer->fd);
    writer->fd = -1;
  }
}

extern "C" bool frfu_writeBufferedWriter(FRBufferedWriter* writer, const char* data, int length) {
  if (length <= 0) return true;
  // Bytes handed to a writer that is not open would be dropped without a trace.
  if (writer->fd <= 0) return false;
  // The buffer is flushed first so the bytes stay in order. With bufferLength 100 and position 80,
  // a 30-byte write flushes 80 bytes and then copies to offset 0; a 150-byte write flushes and
  // then goes straight to fd.
  if (length > writer->bufferLength - writer->position) {
    if (!frfu_flushBufferedWriter(writer)) return false;
  }
  if (length > writer->bufferLength) {
    return frfu_writeBytesToFD(writer->fd, data, length);
  }
  memcpy(writer->buffer + writer->position, data, static_cast<size_t>(length));
  writer->position += length;
  return true;
}

extern "C" bool frfu_flushBufferedWriter(FRBufferedWriter* writer) {
  if (writer->fd <= 0) return true;
  // position is reset only after a successful write, so the bytes of a failed flush stay buffered.
  if (writer->position > 0) {
    if (!frfu_writeBytesToFD(writer->fd, writer->buffer, writer->position)) return false;
    writer->position = 0;
  }
  return true;
}

// ----- Buffered reader -----

namespace {

// Moves the unread bytes to the front, then does one read into the free space. A full buffer
// triggers no read. End of file returns true with nothing added, and callers detect it when no
// bytes are available. The terminator at dataEndPos always fits because bufferLength is one less
// than the real size.
bool fillReadBuffer(FRBufferedReader* reader) {
  if (reader->dataStartPos > 0) {
    int bytesRemaining = reader->dataEndPos - reader->dataStartPos;
    if (bytesRemaining > 0) {
      memmove(reader->buffer, reader->buffer + reader->dataStartPos,
              static_cast<size_t>(bytesRemaining));
    }
    reader->dataEndPos = bytesRemaining;
    reader->dataStartPos = 0;
    reader->buffer[reader->dataEndPos] = '\0';
  }
  int bytesToRead = reader->bufferLength - reader->dataEndPos;
  if (bytesToRead > 0) {
    ssize_t bytesRead;
    do {
      bytesRead =
          read(reader->fd, reader->buffer + reader->dataEndPos, static_cast<size_t>(bytesToRead));
    } while (bytesRead < 0 && errno == EINTR);
    if (bytesRead < 0) {
      FRLOG_ERROR("Could not read: %s", frfmt_errorText(errno));
      return false;
    }
    reader->dataEndPos += static_cast<int>(bytesRead);
    reader->buffer[reader->dataEndPos] = '\0';
  }
  return true;
}

}  // namespace

extern "C" bool frfu_openBufferedReader(FRBufferedReader* reader, const char* path,
                                        char* readBuffer, int readBufferLength) {
  reader->buffer = readBuffer;
  reader->bufferLength = 0;
  reader->dataStartPos = 0;
  reader->dataEndPos = 0;
  reader->fd = -1;
  // Room for at least one byte of data and the terminator.
  if (readBuffer == nullptr || readBufferLength < 2) return false;
  reader->buffer[0] = '\0';
  reader->buffer[readBufferLength - 1] = '\0';
  // One byte is held back for the terminator that fillReadBuffer writes after the data.
  reader->bufferLength = readBufferLength - 1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) fd = avoidZero(fd);
  if (fd < 0) {
    FRLOG_ERROR("Could not open file %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  reader->fd = fd;
  // The first chunk is read at once, and a failed read closes the descriptor again.
  if (!fillReadBuffer(reader)) {
    frfu_closeBufferedReader(reader);
    return false;
  }
  return true;
}

extern "C" void frfu_closeBufferedReader(FRBufferedReader* reader) {
  if (reader->fd > 0) {
    close(reader->fd);
    reader->fd = -1;
  }
}

// Copies up to byteCount bytes, refilling as needed. At end of file or on a read error it returns
// fewer bytes, and 0 when nothing was left.
extern "C" int frfu_readBufferedReader(FRBufferedReader* reader, char* dstBuffer, int byteCount) {
  int bytesCopied = 0;
  while (bytesCopied < byteCount) {
    int available = reader->dataEndPos - reader->dataStartPos;
    if (available <= 0) {
      if (reader->fd <= 0 || !fillReadBuffer(reader)) break;
      available = reader->dataEndPos - reader->dataStartPos;
      if (available <= 0) break;
    }
    int toCopy = byteCount - bytesCopied;
    if (toCopy > available) toCopy = available;
    memcpy(dstBuffer + bytesCopied, reader->buffer + reader->dataStartPos,
           static_cast<size_t>(toCopy));
    reader->dataStartPos += toCopy;
    bytesCopied += toCopy;
  }
  return bytesCopied;
}

// On entry *length is the capacity; on return it is the number of bytes copied, with no terminator
// added. The function returns true only when ch was found and copied as the last byte. Example:
// capacity 4 and data "abcdef\n" copy "abcd" and return false, and the next call continues at "e".
extern "C" bool frfu_readBufferedReaderUntilChar(FRBufferedReader* reader, int ch, char* dstBuffer,
                                                 int* length) {
  int capacity = *length;
  *length = 0;
  if (capacity <= 0) return false;
  int bytesCopied = 0;
  while (bytesCopied < capacity) {
    int available = reader->dataEndPos - reader->dataStartPos;
    if (available <= 0) {
      if (reader->fd <= 0 || !fillReadBuffer(reader)) break;
      available = reader->dataEndPos - reader->dataStartPos;
      if (available <= 0) break;
    }
    const char* start = reader->buffer + reader->dataStartPos;
    // The whole buffered span is searched, so a NUL byte in the data cannot hide the character.
    const char* found = static_cast<const char*>(memchr(start, ch, static_cast<size_t>(available)));
    int toCopy = found != nullptr ? static_cast<int>(found - start) + 1 : available;
    bool complete = found != nullptr;
    // Reaching the capacity ends the search without the character, even if it lies just beyond the
    // cut.
    if (toCopy > capacity - bytesCopied) {
      toCopy = capacity - bytesCopied;
      complete = false;
    }
    memcpy(dstBuffer + bytesCopied, start, static_cast<size_t>(toCopy));
    reader->dataStartPos += toCopy;
    bytesCopied += toCopy;
    if (complete) {
      *length = bytesCopied;
      return true;
    }
  }
  *length = bytesCopied;
  return false;
}
