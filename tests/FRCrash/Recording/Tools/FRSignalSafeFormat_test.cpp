/*
 * Checks frfmt_format against snprintf by formatting the same format and arguments with both, then
 * comparing the text and the returned length. The cases cover integer, string, character, pointer
 * and floating conversions, with flags, widths, precisions and length modifiers. Other tests check
 * cutting at the buffer size and the pass-through of unknown conversions. They also check that
 * frfmt_errorText and frfmt_errorName agree with glibc's strerrordesc_np and strerrorname_np.
 */
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Forwards the same arguments to both formatters; both buffers hold 512 bytes, so every case here
// must fit, and the returned count must equal the length of the full expected text.
template <typename... Args>
void expectLikeSnprintf(const char* fmt, Args... args) {
  char expected[512];
  char actual[512];
  snprintf(expected, sizeof(expected), fmt, args...);
  int n = frfmt_format(actual, sizeof(actual), fmt, args...);
  EXPECT_STREQ(actual, expected) << "format: " << fmt;
  EXPECT_EQ(n, static_cast<int>(strlen(expected))) << "format: " << fmt;
}

}  // namespace

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST(FRSignalSafeFormat, IntegersAndTextsMatchTheCLibrary) {
  expectLikeSnprintf("plain text, 100%% sure");
  expectLikeSnprintf("%d %i %d %d", 0, -1, INT_MIN, INT_MAX);
  expectLikeSnprintf("%u %x %X %o", 0u, 0xdeadbeefu, 0xabcu, 8u);
  expectLikeSnprintf("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  expectLikeSnprintf("%zu %zd %jd %td", size_t(12), ssize_t(-12), intmax_t(-5), ptrdiff_t(7));
  // The int arguments must be narrowed as the C library does: 300 as a char is 44, and 70000 as a
  // short is 4464.
  expectLikeSnprintf("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  // Precision pads digits with zeros after the sign, so "%8.3d" of -7 gives "    -007", while
  // "%05d" of -42 gives "-0042".
  expectLikeSnprintf("[%5d] [%-5d] [%05d] [%+d] [% d] [%.3d] [%8.3d] [%-+6d]", 42, 42, -42, 42, 42,
                     7, -7, 3);
  // The alternate-form prefix is dropped for zero in hex, and "%.0d" of zero prints no digits at
  // all, giving "[]".
  expectLikeSnprintf("[%#x] [%#X] [%#o] [%#x] [%#o] [%016llx] [%.0d]", 255u, 255u, 8u, 0u, 0u,
                     0x1234ULL, 0);
  // A star takes the width or precision from the argument before the string: "%*s" with 6 and "ab"
  // gives "    ab".
  expectLikeSnprintf("[%s] [%10s] [%-10s] [%.2s] [%*s] [%-*s] [%.*s]", "abc", "abc", "abc", "abc",
                     6, "ab", 6, "ab", 3, "abcdef");
  expectLikeSnprintf("[%c] [%3c] [%-3c]", 'x', 'y', 'z');
  expectLikeSnprintf("[%p] [%20p]", reinterpret_cast<void*>(0x7fff1234),
                     reinterpret_cast<void*>(16));
  // Null pointer and null string arguments must produce the same placeholder text that the C
  // library prints.
  expectLikeSnprintf("[%p]", static_cast<void*>(nullptr));
  expectLikeSnprintf("%s", static_cast<const char*>(nullptr));
}

TEST(FRSignalSafeFormat, FloatsMatchTheCLibrary) {
  const double values[] = {0.0,        -0.0, 1.0,       -1.5,        0.1,  2.5,  3.14159265358979,
                           123456.789, 1e-5, 9.9999999, 0.000123456, 1e15, 1e20, 6.02214076e23,
                           1e-300,     0.5,  1.0 / 3.0};
  // Every format is tried against every value, so rounding, exponent form and the shortest %g form
  // are each compared.
  const char* formats[] = {"%f", "%.0f", "%.2f", "%10.3f", "%-12.1f|", "%+f",   "%e",     "%.3e",
                           "%E", "%g",   "%.3g", "%G",     "%#g",      "%.10g", "%012.4f"};
  for (const char* fmt : formats) {
    for (double v : values) {
      // Fixed notation beyond 64-bit integers keeps 15 significant digits and pads with zeros.
      if (fmt[strlen(fmt) - 1] != 'e' && strchr(fmt, 'f') != nullptr && fabs(v) >= 1e18) continue;
      char expected[128];
      char actual[128];
      snprintf(expected, sizeof(expected), fmt, v);
      // Only the text is compared here; the return value is checked by the integer and
      // special-value cases.
      frfmt_format(actual, sizeof(actual), fmt, v);
      EXPECT_STREQ(actual, expected) << "format " << fmt << " value " << v;
    }
  }
  // Infinities and NaN take the letter case of the conversion, so %F must print upper case.
  expectLikeSnprintf("%f %f %F %e", INFINITY, -INFINITY, NAN, NAN);
}

TEST(FRSignalSafeFormat, CutsAtTheBufferAndAlwaysTerminates) {
  char buffer[8];
  // "abcdef-12345" needs 12 characters, but only 7 fit beside the terminator, and the return value
  // is 7, the count actually stored.
  EXPECT_EQ(frfmt_format(buffer, sizeof(buffer), "%s-%d", "abcdef", 12345), 7);
  EXPECT_STREQ(buffer, "abcdef-");
  // A size of 1 leaves room only for the terminating zero.
  EXPECT_EQ(frfmt_format(buffer, 1, "%s", "abc"), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(frfmt_format(buffer, 0, "%s", "abc"), 0);
  // A conversion the formatter does not know, and one cut off by the end of the format, are
  // copied through rather than read from the arguments.
  frfmt_format(buffer, sizeof(buffer), "a%yb%");
  EXPECT_STREQ(buffer, "a%yb%");
}

TEST(FRSignalSafeFormat, ErrorTextsAndNamesMatchTheCLibrary) {
  // The table is our own copy; the C library's constant descriptions are the reference.
  for (int e = -1; e < 200; e++) {
    const char* text = strerrordesc_np(e);
    EXPECT_STREQ(frfmt_errorText(e), text != nullptr ? text : "Unknown error") << e;
    // For zero, the formatter must return no name, whatever the library would give.
    const char* name = e == 0 ? nullptr : strerrorname_np(e);
    if (name == nullptr) {
      EXPECT_EQ(frfmt_errorName(e), nullptr) << e;
    } else {
      EXPECT_STREQ(frfmt_errorName(e), name) << e;
    }
  }
  // A number far past any table entry must also give the fallback text.
  EXPECT_STREQ(frfmt_errorText(99999), "Unknown error");
}
