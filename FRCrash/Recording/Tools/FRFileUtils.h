// Crash-time code: async-signal-safe, no allocation, no locks.
// File utilities for code that may run in a crashed process: whole-buffer reads and writes on
// descriptors, directory creation, file removal, and a buffered writer and reader over
// caller-supplied buffers. Nothing here allocates, takes locks or calls anything but system calls
// and string functions. Every failure is logged and returned as false (or -1). The utilities that
// allocate are in FRFileUtilsHeap.h.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  char* buffer;
  int32_t bufferLength;
  int32_t position;
  int32_t fd;  // 0 or less: not open
} FRBufferedWriter;

typedef struct {
  char* buffer;          // always NUL-terminated after the valid data
  int32_t bufferLength;  // usable capacity: the supplied size minus 1
  int32_t dataStartPos;
  int32_t dataEndPos;
  int32_t fd;
} FRBufferedReader;

bool frfu_writeBytesToFD(int fd, const char* bytes, int length);
bool frfu_readBytesFromFD(int fd, char* buffer, int length);
bool frfu_writeStringToFD(int fd, const char* string);
bool frfu_writeFmtToFD(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool frfu_writeFmtArgsToFD(int fd, const char* fmt, va_list args);
int32_t frfu_readLineFromFD(int fd, char* buffer, int maxLength);
bool frfu_makePath(const char* absolutePath);
bool frfu_removeFile(const char* path, bool mustExist);

bool frfu_openBufferedWriter(FRBufferedWriter* writer, const char* path, char* writeBuffer,
                             int writeBufferLength);
void frfu_closeBufferedWriter(FRBufferedWriter* writer);
bool frfu_writeBufferedWriter(FRBufferedWriter* writer, const char* data, int length);
bool frfu_flushBufferedWriter(FRBufferedWriter* writer);

bool frfu_openBufferedReader(FRBufferedReader* reader, const char* path, char* readBuffer,
                             int readBufferLength);
void frfu_closeBufferedReader(FRBufferedReader* reader);
int frfu_readBufferedReader(FRBufferedReader* reader, char* dstBuffer, int byteCount);
bool frfu_readBufferedReaderUntilChar(FRBufferedReader* reader, int ch, char* dstBuffer,
                                      int* length);

#ifdef __cplusplus
}
#endif
