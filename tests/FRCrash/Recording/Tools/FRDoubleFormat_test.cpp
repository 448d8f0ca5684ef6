/*
 * Checks the %g-style double formatter and the number parser against the C library. formatG must
 * print exactly what snprintf's "%.*g" prints for hand-picked edge values and for random bit
 * patterns at several precisions, and must report the full length even when the buffer cuts the
 * text. frdbl_parse must consume exactly the numeric prefix of its input and yield the same bits
 * as strtod. formatG and cFormatG render one value both ways, and fromBits turns a 64-bit pattern
 * into a double.
 */
#include "FRCrash/Recording/Tools/FRDoubleFormat.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// The buffer has the formatter's declared maximum size, so the returned count must equal the
// written length; a mismatch would mean the text was cut.
std::string formatG(double v, int precision) {
  char buffer[FRDBL_G_BUFFER_LENGTH];
  int n = frdbl_formatG(v, precision, buffer, sizeof(buffer));
  EXPECT_EQ(n, static_cast<int>(strlen(buffer)));
  return buffer;
}

std::string cFormatG(double v, int precision) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.*g", precision, v);
  return buffer;
}

// memcpy copies the raw bits without converting the value, so any pattern, including subnormals
// and NaNs, can be produced.
double fromBits(uint64_t bits) {
  double v;
  memcpy(&v, &bits, sizeof(v));
  return v;
}

}  // namespace

TEST(FRDoubleFormat, GMatchesTheCLibraryOnEdgeValues) {
  const double values[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.1,
      -2.5,
      1e-5,
      1e-4,
      0.0001234565,
      123456789.0,
      1e21,
      1e22,
      DBL_MAX,
      -DBL_MAX,
      DBL_MIN,
      DBL_TRUE_MIN,
      fromBits(0x000FFFFFFFFFFFFF),  // subnormals
      999999.5,
      999999.4,
      9999995.0,
      0.5,
      1.5,
      2.5,
      12345.65,
      0.000099999951,
      99999.95,
      123456.5,
      1e100,
      3.0e-310,
      1.0 / 3.0,
      2.0 / 3.0,
      6.02214076e23,
      9.5,
      0.95,
      1e15,
      1e16,
      123456789012345680.0,
      4.35,
      1.25e-7,
  };
  for (int precision : {6, 1, 2, 3, 10, 15, 16, 17}) {
    for (double v : values) {
      EXPECT_EQ(cFormatG(v, precision), formatG(v, precision)) << "precision " << precision;
      // Each value is also checked negated, so the list needs only one sign per value.
      EXPECT_EQ(cFormatG(-v, precision), formatG(-v, precision)) << "precision " << precision;
    }
  }
  EXPECT_EQ("inf", formatG(INFINITY, 6));
  EXPECT_EQ("-inf", formatG(-INFINITY, 6));
  EXPECT_EQ(cFormatG(NAN, 6), formatG(NAN, 6));
  EXPECT_EQ(cFormatG(-NAN, 6), formatG(-NAN, 6));
  // The C library also treats precision 0 as 1; with one digit, 1e6 has exponent 6, which is not
  // below the precision, so exponent form "1e+06" is chosen.
  EXPECT_EQ("1e+06", formatG(1e6, 0));  // precision 0 counts as 1
}

TEST(FRDoubleFormat, GMatchesTheCLibraryOnAnyBitPattern) {
  // A fixed seed makes any failing pattern repeat; non-finite patterns are skipped because
  // infinities and NaNs are covered above.
  std::mt19937_64 random(20240607);
  for (int i = 0; i < 20000; i++) {
    double v = fromBits(random());
    if (!std::isfinite(v)) continue;
    for (int precision : {6, 17}) {
      ASSERT_EQ(cFormatG(v, precision), formatG(v, precision)) << std::hexfloat << v;
    }
  }
}

TEST(FRDoubleFormat, OutputIsCutToTheBuffer) {
  char small[5];
  // Like snprintf, the result is the length the whole text "-1.23457e+08" needs (12), while only
  // four characters and the terminator fit; with no buffer at all, "0" still counts 1.
  EXPECT_EQ(12, frdbl_formatG(-1.23457e+08, 6, small, sizeof(small)));
  EXPECT_STREQ("-1.2", small);
  EXPECT_EQ(1, frdbl_formatG(0.0, 6, nullptr, 0));
}

TEST(FRDoubleFormat, ParseReadsNumbersLikeStrtod) {
  const char* texts[] = {
      "0",
      "-0",
      "1",
      "-1.5",
      "0.1",
      "3.14159",
      "1e-5",
      "1.23457e+08",
      "1e21",
      "1e22",
      "1e23",
      "1.7976931348623157e308",
      "2.2250738585072014e-308",
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "1e-400",
      "1e400",
      "-1e400",
      "123456789012345678901234567890",
      "0.000000000000000000000000000001",
      "9007199254740993",
      "12345678901234567890e-10",
      "1E+2",
      "6.02214076e23",
      "0.1e1",
      "1.",
      "00012",
  };
  for (const char* text : texts) {
    // The value is preset to a number no text here parses to, so a parse that never stores its
    // result is caught.
    double value = -12345;
    int length = static_cast<int>(strlen(text));
    EXPECT_EQ(length, frdbl_parse(text, length, &value)) << text;
    double expected = strtod(text, nullptr);
    // Comparing bits rather than values tells 0 from -0 and checks that overflow ("1e400") and
    // underflow ("1e-400") end where strtod ends.
    EXPECT_EQ(0, memcmp(&expected, &value, sizeof(double)))
        << text << ": " << value << " != " << expected;
  }
}

TEST(FRDoubleFormat, ParseGivesTheNearestDoubleForPrintedValues) {
  // The encoder's six-digit texts, and full-precision texts of arbitrary doubles.
  std::mt19937_64 random(7);
  int wrong = 0;
  for (int i = 0; i < 20000; i++) {
    double v = fromBits(random());
    if (!std::isfinite(v)) continue;
    for (int precision : {6, 17}) {
      std::string text = cFormatG(v, precision);
      double value = 0;
      // Six-digit texts are what the encoder writes and 17 digits name each double uniquely, so
      // both must be read whole and to the same bits as strtod.
      ASSERT_EQ(static_cast<int>(text.size()), frdbl_parse(text.data(), int(text.size()), &value));
      double expected = strtod(text.c_str(), nullptr);
      if (memcmp(&expected, &value, sizeof(double)) != 0) {
        wrong++;
        ADD_FAILURE() << text << " read as " << std::hexfloat << value << ", nearest is "
                      << expected;
      }
      // The test gives up after more than five mismatches so that one systematic error does not
      // flood the output.
      if (wrong > 5) return;
    }
  }
}

TEST(FRDoubleFormat, ParseStopsWhereTheNumberEnds) {
  struct Case {
    const char* text;
    int read;
    double value;
  } cases[] = {
      {"", 0, 0},       {"-", 0, 0},        {".", 0, 0},       {"e5", 0, 0},
      {"x1", 0, 0},     {"12,5", 2, 12},    {"1e", 1, 1},      {"1e+", 1, 1},
      {"2.5]", 3, 2.5}, {"-7e2,", 4, -700}, {"1.2.3", 3, 1.2},
  };
  for (const Case& c : cases) {
    double value = 0;
    // The count stops before any character that cannot continue a number: "1e+" reads only "1"
    // because an exponent needs digits, and "1.2.3" stops at the second point.
    EXPECT_EQ(c.read, frdbl_parse(c.text, static_cast<int>(strlen(c.text)), &value)) << c.text;
    // When nothing is read the value is not checked, since no number was found.
    if (c.read > 0) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
  // Only the given length is read, so the text need not be terminated.
  double value = 0;
  // A length of 2 makes "123" read as 12: the third character lies outside the given length and is
  // never looked at.
  EXPECT_EQ(2, frdbl_parse("123", 2, &value));
  EXPECT_EQ(12, value);
}
