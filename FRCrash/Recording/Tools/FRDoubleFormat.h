// Crash-time code: async-signal-safe, no allocation, no locks.
// Doubles to and from decimal text without the C library, whose printf and scanf families read
// the locale and may allocate. The text is always the "C" form: "." is the decimal point.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Large enough for any "%.17g" text with its terminator.
#define FRDBL_G_BUFFER_LENGTH 32

// Writes `value` the way printf's "%.<precision>g" does in the "C" locale, digit for digit: the
// digits come from the exact binary value, and a tie rounds to the even digit. Precision is
// clamped to 1..17 (0 means 1, as in printf). inf, -inf, nan and -nan are written as printf
// writes them. Returns the length; the buffer (`size` bytes) is always NUL-terminated and a text
// that does not fit is cut.
int frdbl_formatG(double value, int precision, char* buffer, int size);

// Reads a decimal number ("-12.5e3"; a leading "+" is taken, "inf" and "nan" are not) from the
// first `length` bytes of `text` into *value. Returns the number of bytes read, 0 when the text
// does not start with a number. The result is the nearest double (a tie goes to the even one) for
// texts of up to 19 significant digits; digits beyond the 19th are dropped. Magnitudes beyond the
// double range give +-inf, below it +-0.
int frdbl_parse(const char* text, int length, double* value);

#ifdef __cplusplus
}
#endif
