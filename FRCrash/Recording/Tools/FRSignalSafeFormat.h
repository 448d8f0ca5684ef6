// Crash-time code: async-signal-safe, no allocation, no locks.
// printf-style formatting for code that may run in a crashed process.
//
// The C library's snprintf family is not async-signal-safe: it consults the locale and may
// allocate (wide texts, positional arguments, large widths), and a crash can strike while the
// allocator's lock is held. This formatter touches nothing but its arguments and the caller's
// buffer. It understands the conversions the crash library uses: d i u o x X c s p % and the
// floating conversions f F e E g G (accurate to about 15 significant digits; an exact tie in
// the last digit of e or g may round the other way), with the flags
// "-+ #0", widths and precisions (also "*"), and the length modifiers hh h l ll q j z t L.
// Positional arguments ("%1$d") and wide texts are not supported; %n writes nothing.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formats into buffer (always NUL-terminated when size > 0; longer output is cut) and returns
// the number of bytes stored, not counting the terminator.
int frfmt_vformat(char* buffer, int size, const char* fmt, va_list args);
int frfmt_format(char* buffer, int size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The English text of a system error number from a constant table (strerror may allocate and
// translates through the locale). Unknown numbers give "Unknown error".
const char* frfmt_errorText(int errnum);
// The symbolic name of a system error number ("ENOENT"), or NULL for 0 and unknown numbers.
const char* frfmt_errorName(int errnum);

#ifdef __cplusplus
}
#endif
