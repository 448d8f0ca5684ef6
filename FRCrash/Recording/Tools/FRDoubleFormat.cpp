// Crash-time code: see FRDoubleFormat.h. Stack storage only, no library calls.
#include "FRCrash/Recording/Tools/FRDoubleFormat.h"

#include <stdint.h>

namespace {

// ---- Exact decimal digits of a double -------------------------------------------------------
//
// A finite double is m * 2^e with an integer m below 2^53. For e >= 0 that is an integer of at
// most 1024 bits; for e < 0 it is (m * 5^-e) / 10^-e, and m * 5^1074 needs at most 2548 bits.
// Either way the value's decimal digits are those of one big integer, which fits a fixed table.

constexpr int kWords = 84;  // 84 * 32 = 2688 bits

struct BigInt {
  uint32_t word[kWords];  // least significant first
  int used;
};

void bigSet(BigInt* b, uint64_t value) {
  b->word[0] = static_cast<uint32_t>(value);
  b->word[1] = static_cast<uint32_t>(value >> 32);
  b->used = b->word[1] != 0 ? 2 : (b->word[0] != 0 ? 1 : 0);
}

void bigMulSmall(BigInt* b, uint32_t factor) {
  uint64_t carry = 0;
  for (int i = 0; i < b->used; i++) {
    uint64_t product = static_cast<uint64_t>(b->word[i]) * factor + carry;
    b->word[i] = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0 && b->used < kWords) b->word[b->used++] = static_cast<uint32_t>(carry);
}

void bigShiftLeft(BigInt* b, int bits) {
  int words = bits / 32;
  int rest = bits % 32;
  if (b->used == 0) return;
  int top = b->used + words + 1;
  if (top > kWords) top = kWords;
  for (int i = top - 1; i >= 0; i--) {
    int from = i - words;
    uint64_t hi = from >= 0 && from < b->used ? b->word[from] : 0;
    uint64_t lo = from - 1 >= 0 && from - 1 < b->used ? b->word[from - 1] : 0;
    b->word[i] = rest == 0 ? static_cast<uint32_t>(hi)
                           : static_cast<uint32_t>((hi << rest) | (lo >> (32 - rest)));
  }
  b->used = top;
  while (b->used > 0 && b->word[b->used - 1] == 0) b->used--;
}

// Divides by 10^9 in place and returns the remainder.
uint32_t bigDivBillion(BigInt* b) {
  uint64_t remainder = 0;
  for (int i = b->used - 1; i >= 0; i--) {
    uint64_t part = (remainder << 32) | b->word[i];
    b->word[i] = static_cast<uint32_t>(part / 1000000000u);
    remainder = part % 1000000000u;
  }
  while (b->used > 0 && b->word[b->used - 1] == 0) b->used--;
  return static_cast<uint32_t>(remainder);
}

constexpr int kMaxDigits = 800;

// All decimal digits of a finite, positive double: digits[0..count) and the exponent of the first
// digit (value = d0.d1d2... * 10^exponent). Trailing zeros are dropped.
int exactDigits(double value, char* digits, int* exponent) {
  uint64_t bits;
  __builtin_memcpy(&bits, &value, sizeof(bits));
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e;
  if (biased == 0) {
    e = -1074;
  } else {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  BigInt n;
  bigSet(&n, m);
  int scale = 0;  // value = n * 10^scale
  if (e >= 0) {
    bigShiftLeft(&n, e);
  } else {
    // Multiply by 5^-e in steps of 5^13, the largest power of five below 2^32.
    int k = -e;
    while (k >= 13) {
      bigMulSmall(&n, 1220703125u);
      k -= 13;
    }
    uint32_t rest = 1;
    while (k-- > 0) rest *= 5;
    bigMulSmall(&n, rest);
    scale = e;
  }
  // Nine digits at a time from the low end, into the end of the buffer.
  char reversed[kMaxDigits];
  int count = 0;
  while (n.used > 0 && count + 9 <= kMaxDigits) {
    uint32_t chunk = bigDivBillion(&n);
    for (int i = 0; i < 9; i++) {
      reversed[count++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  while (count > 0 && reversed[count - 1] == '0') count--;  // leading zeros of the top chunk
  int low = 0;
  while (low < count && reversed[low] == '0') low++;  // trailing zeros of the number
  int total = count;
  int kept = 0;
  for (int i = count - 1; i >= low; i--) digits[kept++] = reversed[i];
  *exponent = total - 1 + scale;
  return kept;
}

int copyOut(const char* text, int length, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return length;
  int n = length < size - 1 ? length : size - 1;
  for (int i = 0; i < n; i++) buffer[i] = text[i];
  buffer[n] = '\0';
  return length;
}

// ---- Parsing --------------------------------------------------------------------------------

// 10^(2^i) for i = 0..8 in extended precision (each the nearest long double).
const long double kBinaryPowers[] = {1e1L, 1e2L, 1e4L, 1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L};
const double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

void bigMulPow5(BigInt* b, int k) {
  while (k >= 13) {
    bigMulSmall(b, 1220703125u);  // 5^13
    k -= 13;
  }
  uint32_t rest = 1;
  while (k-- > 0) rest *= 5;
  bigMulSmall(b, rest);
}

int bigCompare(const BigInt* a, const BigInt* b) {
  if (a->used != b->used) return a->used < b->used ? -1 : 1;
  for (int i = a->used - 1; i >= 0; i--) {
    if (a->word[i] != b->word[i]) return a->word[i] < b->word[i] ? -1 : 1;
  }
  return 0;
}

// The sign of mantissa * 10^exponent minus the point halfway between the finite, non-negative
// double with these bits and the next double up. Both sides become integers: the powers of five
// go to the side they multiply, the smaller power of two is divided out of both.
int compareWithHalfwayAbove(uint64_t mantissa, int exponent, uint64_t bits) {
  int biased = static_cast<int>(bits >> 52);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  BigInt value;
  BigInt halfway;
  bigSet(&value, mantissa);
  bigSet(&halfway, 2 * m + 1);
  int halfwayExponent = e - 1;
  if (exponent >= 0) {
    bigMulPow5(&value, exponent);
  } else {
    bigMulPow5(&halfway, -exponent);
  }
  if (exponent > halfwayExponent) {
    bigShiftLeft(&value, exponent - halfwayExponent);
  } else {
    bigShiftLeft(&halfway, halfwayExponent - exponent);
  }
  return bigCompare(&value, &halfway);
}

long double powerOfTen(int exponent) {
  long double result = 1.0L;
  for (int i = 0; exponent != 0 && i < 9; i++, exponent >>= 1) {
    if (exponent & 1) result *= kBinaryPowers[i];
  }
  return result;
}

}  // namespace

extern "C" int frdbl_formatG(double value, int precision, char* buffer, int size) {
  char text[FRDBL_G_BUFFER_LENGTH];
  int t = 0;
  uint64_t bits;
  __builtin_memcpy(&bits, &value, sizeof(bits));
  bool negative = (bits >> 63) != 0;
  if (value != value) {
    if (negative) text[t++] = '-';
    text[t++] = 'n';
    text[t++] = 'a';
    text[t++] = 'n';
    return copyOut(text, t, buffer, size);
  }
  if (negative) {
    text[t++] = '-';
    value = -value;
  }
  if (value > 1.7976931348623157e308) {
    text[t++] = 'i';
    text[t++] = 'n';
    text[t++] = 'f';
    return copyOut(text, t, buffer, size);
  }
  if (value == 0.0) {
    text[t++] = '0';
    return copyOut(text, t, buffer, size);
  }
  if (precision <= 0) precision = 1;
  if (precision > 17) precision = 17;

  char digits[kMaxDigits + 1];
  digits[0] = '0';
  int exponent = 0;
  int count = exactDigits(value, digits, &exponent);
  if (count > precision) {
    // Round to `precision` digits, a tie (a 5 followed by nothing) to the even digit.
    char next = digits[precision];
    bool tail = false;
    for (int i = precision + 1; i < count && !tail; i++) tail = digits[i] != '0';
    bool up = next > '5' || (next == '5' && (tail || ((digits[precision - 1] - '0') & 1) != 0));
    count = precision;
    if (up) {
      int i = precision - 1;
      while (i >= 0 && digits[i] == '9') digits[i--] = '0';
      if (i >= 0) {
        digits[i]++;
      } else {
        digits[0] = '1';  // 9.99... became 10.0...
        exponent++;
      }
    }
    while (count > 1 && digits[count - 1] == '0') count--;
  }

  if (exponent < -4 || exponent >= precision) {
    text[t++] = digits[0];
    if (count > 1) {
      text[t++] = '.';
      for (int i = 1; i < count; i++) text[t++] = digits[i];
    }
    text[t++] = 'e';
    text[t++] = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    if (e >= 100) text[t++] = static_cast<char>('0' + e / 100);
    text[t++] = static_cast<char>('0' + (e / 10) % 10);
    text[t++] = static_cast<char>('0' + e % 10);
  } else if (exponent < 0) {
    text[t++] = '0';
    text[t++] = '.';
    for (int i = -1; i > exponent; i--) text[t++] = '0';
    for (int i = 0; i < count; i++) text[t++] = digits[i];
  } else {
    // At most `precision` (<= 17) digits before the point.
    for (int i = 0; i <= exponent; i++) text[t++] = i < count ? digits[i] : '0';
    if (count > exponent + 1) {
      text[t++] = '.';
      for (int i = exponent + 1; i < count; i++) text[t++] = digits[i];
    }
  }
  return copyOut(text, t, buffer, size);
}

extern "C" int frdbl_parse(const char* text, int length, double* value) {
  if (text == nullptr || length <= 0 || value == nullptr) return 0;
  int p = 0;
  bool negative = false;
  if (text[p] == '-' || text[p] == '+') {
    negative = text[p] == '-';
    p++;
  }
  // Up to 19 significant digits are kept exactly; later ones only move the exponent.
  uint64_t mantissa = 0;
  int significant = 0;
  int exponent = 0;
  int digitsSeen = 0;
  for (; p < length && text[p] >= '0' && text[p] <= '9'; p++, digitsSeen++) {
    int d = text[p] - '0';
    if (significant < 19) {
      if (significant > 0 || d != 0) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(d);
        significant++;
      }
    } else {
      exponent++;
    }
  }
  if (p < length && text[p] == '.') {
    int q = p + 1;
    for (; q < length && text[q] >= '0' && text[q] <= '9'; q++, digitsSeen++) {
      int d = text[q] - '0';
      if (significant < 19) {
        if (significant > 0 || d != 0) {
          mantissa = mantissa * 10 + static_cast<uint64_t>(d);
          significant++;
        }
        exponent--;
      }
    }
    p = q;
  }
  if (digitsSeen == 0) return 0;
  if (p < length && (text[p] == 'e' || text[p] == 'E')) {
    int q = p + 1;
    bool expNegative = false;
    if (q < length && (text[q] == '-' || text[q] == '+')) {
      expNegative = text[q] == '-';
      q++;
    }
    if (q < length && text[q] >= '0' && text[q] <= '9') {
      int e = 0;
      for (; q < length && text[q] >= '0' && text[q] <= '9'; q++) {
        if (e < 100000) e = e * 10 + (text[q] - '0');
      }
      exponent += expNegative ? -e : e;
      p = q;
    }
  }
  double result;
  if (mantissa == 0) {
    result = 0.0;
  } else if (exponent + significant > 310) {
    result = __builtin_inf();
  } else if (exponent + significant < -330) {
    result = 0.0;
  } else if (mantissa < (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both operands exact: one correctly rounded operation.
    double m = static_cast<double>(mantissa);
    result = exponent >= 0 ? m * kExactPowers[exponent] : m / kExactPowers[-exponent];
  } else {
    // An extended-precision estimate, within a unit of the nearest double, then settled
    // exactly against the halfway points on either side (a tie goes to the even mantissa).
    long double m = static_cast<long double>(mantissa);
    long double r = exponent >= 0 ? m * powerOfTen(exponent) : m / powerOfTen(-exponent);
    result = static_cast<double>(r);
    uint64_t bits;
    __builtin_memcpy(&bits, &result, sizeof(bits));
    const uint64_t kInfinityBits = 0x7FF0000000000000u;
    for (int step = 0; step < 4; step++) {
      if (bits < kInfinityBits) {
        int above = compareWithHalfwayAbove(mantissa, exponent, bits);
        if (above > 0 || (above == 0 && (bits & 1) != 0)) {
          bits++;
          continue;
        }
      }
      if (bits > 0) {
        int below = compareWithHalfwayAbove(mantissa, exponent, bits - 1);
        if (below < 0 || (below == 0 && ((bits - 1) & 1) == 0)) {
          bits--;
          continue;
        }
      }
      break;
    }
    __builtin_memcpy(&result, &bits, sizeof(bits));
  }
  *value = negative ? -result : result;
  return p;
}
