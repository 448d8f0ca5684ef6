// Crash-time code: async-signal-safe, no allocation, no locks.
// Does a buffer hold text? The test that decides whether bytes found in memory may be written
// into a report as a string.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the buffer holds a terminator within its first maxLength bytes, at least minLength
// bytes in, and everything before it is text: printable ASCII, tab, line feed, carriage return,
// or well-formed multi-byte sequences (lead byte 0xC0 to 0xFD followed by its continuation bytes,
// all inside the window). Reads the buffer directly: copy memory of unknown origin first.
// Safe to call from a signal handler.
bool frstring_isNullTerminatedUTF8String(const void* memory, int minLength, int maxLength);

#ifdef __cplusplus
}
#endif
