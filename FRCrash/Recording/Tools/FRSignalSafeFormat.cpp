// Crash-time formatter: see FRSignalSafeFormat.h. Only stack storage, no library calls that could
// allocate or lock.
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

// Output sink that counts what it stores and silently drops what does not fit.
struct Out {
  // The caller's buffer; `Out` writes into it but never allocates or frees it.
  char* buffer;
  int capacity;  // bytes usable for text (size - 1)
  // Bytes stored so far. It never exceeds `capacity`, so `buffer[length]` is always a valid place
  // for the terminator that `frfmt_vformat` writes at the end.
  int length;

  void put(char c) {
    // Once the buffer is full, further characters are dropped without notice. The final count is
    // therefore what was stored, not what the whole text would have needed.
    if (length < capacity) buffer[length++] = c;
  }
  void put(const char* s, int n) {
    for (int i = 0; i < n; i++) put(s[i]);
  }
  void pad(char c, int n) {
    for (int i = 0; i < n; i++) put(c);
  }
};

// Flags, width and precision parsed from one % conversion. Each emitter takes it by value and may
// clear `zero` for its own conversion.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  // -1 means no precision was given; a bare "." gives 0.
  int precision = -1;
};

// Writes sign/prefix, padding and digits of one converted field.
void emitField(Out& out, const Directive& directive, const char* prefix, int prefixLength,
               const char* digits, int digitCount, int zeroDigits) {
  // For example, "%08d" with -42 gives prefix "-" (1), digits "42" (2) and no precision zeros.
  // That makes body 3 and padding 5, and the output is "-0000042".
  int body = prefixLength + zeroDigits + digitCount;
  int padding = directive.width > body ? directive.width - body : 0;
  // Space padding goes before the sign or "0x". Zero padding instead goes after it, so zeros
  // always sit between the prefix and the digits.
  if (!directive.left && !directive.zero) out.pad(' ', padding);
  out.put(prefix, prefixLength);
  if (!directive.left && directive.zero) out.pad('0', padding);
  // Precision zeros come after any width zeros and before the digits.
  out.pad('0', zeroDigits);
  out.put(digits, digitCount);
  // With '-' the field is left-justified, and the padding is always spaces because '-' cleared the
  // zero flag during parsing.
  if (directive.left) out.pad(' ', padding);
}

// `magnitude` is the absolute value and `negative` only chooses the sign. The directive is a copy,
// so clearing `zero` below does not reach the caller.
void emitInteger(Out& out, Directive directive, uint64_t magnitude, bool negative, bool isSigned,
                 unsigned base, bool upper) {
  // 32 bytes is enough: the largest 64-bit value has 22 octal digits.
  char digits[32];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Zero with an explicit precision of 0 gives no digits at all, so "%.0d" with 0 prints an empty
  // field. The do/while otherwise yields at least one "0".
  if (!(magnitude == 0 && directive.precision == 0)) {
    // Digits come out least significant first and are reversed below.
    do {
      digits[n++] = set[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  // Reverse into reading order.
  for (int i = 0; i < n / 2; i++) {
    char t = digits[i];
    digits[i] = digits[n - 1 - i];
    digits[n - 1 - i] = t;
  }
  // At most two bytes are used, since a sign is added only for signed conversions and "0x" only
  // for base 16.
  char prefix[3];
  int prefixLength = 0;
  // Unsigned conversions never get a sign, even with '+' or ' '.
  if (isSigned) {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (directive.plus) {
      prefix[prefixLength++] = '+';
    } else if (directive.space) {
      prefix[prefixLength++] = ' ';
    }
  }
  // Precision is a minimum digit count: "%.5d" with 42 has n=2, so 3 zeros are added to give
  // "00042".
  int zeroDigits = directive.precision > n ? directive.precision - n : 0;
  // With '#', octal must start with 0 unless the digits or the precision zeros already provide
  // one. "%#o" with 8 gives "010", and "%#.0o" with 0 (n=0) gives "0".
  if (directive.alt && base == 8 && zeroDigits == 0 && (n == 0 || digits[0] != '0')) zeroDigits = 1;
  // "0x" is added only for a nonzero value, so "%#x" with 0 prints "0".
  if (directive.alt && base == 16 && n > 0 && !(n == 1 && digits[0] == '0')) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }
  // A precision turns off the 0 flag for integers, so "%08.3d" with 5 gives "     005".
  if (directive.precision >= 0) directive.zero = false;
  emitField(out, directive, prefix, prefixLength, digits, n, zeroDigits);
}

// Each entry is exactly representable as a double, so converting the entry used as `scale` to
// uint64 is exact.
const double kPowersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                              1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// Decimal digits of value (>= 0) rounded to `precision` fractional digits, for values below
// 1e18. Returns the digit count; *intDigits receives how many of them precede the point.
int fixedDigits(double value, int precision, char* digits, int* intDigits) {
  // The clamp keeps the scale inside the table and the scaled fraction inside uint64 range.
  if (precision > 17) precision = 17;
  // Truncation gives the integer part. The value must be below 1e18 so that this fits and stays
  // exact.
  uint64_t whole = static_cast<uint64_t>(value);
  double fraction = value - static_cast<double>(whole);
  uint64_t scale = static_cast<uint64_t>(kPowersOf10[precision]);
  double scaled = fraction * static_cast<double>(scale);
  // The fraction is truncated to `precision` digits; `rest` is what truncation dropped, in units
  // of the last kept digit.
  uint64_t frac = static_cast<uint64_t>(scaled);
  double rest = scaled - static_cast<double>(frac);
  // Ties go to the even neighbour, as the C library rounds.
  uint64_t last = precision > 0 ? frac : whole;
  // 1.5 at precision 0 gives whole 1, frac 0 and rest 0.5. Since whole is odd, frac becomes 1, and
  // the carry below makes it "2". The value 2.5 stays "2".
  if (rest > 0.5 || (rest == 0.5 && (last & 1) != 0)) frac += 1;
  // Rounding can carry into the integer part. For 9.96 at precision 1, frac becomes 10, so it
  // drops to 0 and whole becomes 10, giving "10.0" with intDigits 2.
  if (frac >= scale) {
    frac -= scale;
    whole += 1;
  }
  // 24 bytes hold the 20 decimal digits of any uint64.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  int count = 0;
  // The caller's `digits` must hold `*intDigits + precision` bytes.
  for (int i = n - 1; i >= 0; i--) digits[count++] = tmp[i];
  *intDigits = count;
  // Fraction digits are written right to left, which keeps leading zeros: frac 5 at precision 3
  // gives "005".
  for (int i = precision - 1; i >= 0; i--) {
    digits[count + i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return count + precision;
}

// Splits value (> 0) into a mantissa in [1, 10) and a decimal exponent.
double normalise(double value, int* exponent) {
  // The value must be finite and positive; callers exclude zero, infinity and NaN. Steps of 1e16
  // reach large exponents in few iterations, then steps of 10 finish, so 12345.0 gives 1.2345 with
  // e=4. Each division or multiplication may round the mantissa's last bits.
  int e = 0;
  while (value >= 1e16) {
    value /= 1e16;
    e += 16;
  }
  while (value >= 10.0) {
    value /= 10.0;
    e++;
  }
  while (value < 1e-16) {
    value *= 1e16;
    e -= 16;
  }
  while (value < 1.0) {
    value *= 10.0;
    e--;
  }
  *exponent = e;
  return value;
}

// `conversion` is the letter from the format. The directive is a copy, so changes to it stay
// local.
void emitFloat(Out& out, Directive directive, double value, char conversion) {
  bool upper = conversion == 'F' || conversion == 'E' || conversion == 'G';
  // Setting bit 0x20 lowercases an ASCII letter, so one comparison covers both cases.
  char lower = static_cast<char>(conversion | 0x20);
  // signbit also catches -0.0, which therefore prints as "-0.000000".
  bool negative = __builtin_signbit(value);
  if (negative) value = -value;
  char prefix[2];
  int prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (directive.plus) {
    prefix[prefixLength++] = '+';
  } else if (directive.space) {
    prefix[prefixLength++] = ' ';
  }
  // NaN is the only value unequal to itself. A non-negative value above the largest finite double
  // is infinity. Neither gets zero padding.
  if (value != value || value > 1.7976931348623157e308) {
    const char* text = value != value ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    directive.zero = false;
    emitField(out, directive, prefix, prefixLength, text, 3, 0);
    return;
  }
  // The default precision is 6, as in printf.
  int precision = directive.precision < 0 ? 6 : directive.precision;
  char digits[64];
  int n = 0;
  bool useExponent = lower == 'e';
  bool trim = false;
  int exponent = 0;
  double mantissa = value == 0.0 ? 0.0 : normalise(value, &exponent);
  // For g, the precision counts significant digits, and 0 counts as 1.
  if (lower == 'g') {
    if (precision == 0) precision = 1;
    // The exponent after rounding to `precision` significant digits decides the style.
    if (value != 0.0) {
      char probe[64];
      int probeInt = 0;
      // For exponents 0..17 the value is below 1e18, so fixedDigits can round it directly. For %g
      // of 999999.5, exponent 5 gives fraction 0; the tie rounds the odd 999999 up to 1000000,
      // probeInt 7 exceeds 6, and exponent becomes 6.
      if (exponent >= 0 && exponent < 18) {
        // Round the value itself where it is exact, so that ties are judged on the true value.
        int fraction = precision - 1 - exponent;
        fixedDigits(value, fraction < 0 ? 0 : fraction, probe, &probeInt);
        if (probeInt > exponent + 1) exponent++;
      } else {
        // Otherwise the normalised mantissa is rounded to precision-1 fraction digits. A carry to
        // "10" raises the exponent.
        fixedDigits(mantissa, precision - 1 > 17 ? 17 : precision - 1, probe, &probeInt);
        if (probeInt > 1) exponent++;
      }
    }
    // This is C's rule: e style when X < -4 or X >= P. Continuing 999999.5, X=6 and P=6 select e
    // style with 5 fraction digits, giving "1e+06". For 0.0001234, X=-4 gives f style with 6-1+4 =
    // 9 fraction digits.
    if (exponent < -4 || exponent >= precision) {
      useExponent = true;
      precision -= 1;
    } else {
      precision = precision - 1 - exponent;
    }
    // g drops trailing zeros unless '#' is given, so 0.000123400 prints as "0.0001234".
    trim = !directive.alt;
  }
  // The cap keeps the digit and text buffers below within bounds.
  if (precision > 40) precision = 40;
  int intDigits = 0;
  int expValue = 0;
  if (useExponent) {
    int e = 0;
    // Zero skips normalise and prints as mantissa 0 with exponent 0, that is "0.000000e+00".
    double m = value == 0.0 ? 0.0 : normalise(value, &e);
    n = fixedDigits(m, precision, digits, &intDigits);
    // For 9.9999999 with %e, m rounds to "10.000000". The second pass uses m=0.99999999 and e=1,
    // which gives "1.000000e+01".
    if (intDigits > 1) {  // rounding gave 10.0
      m /= 10.0;
      e++;
      n = fixedDigits(m, precision, digits, &intDigits);
    }
    expValue = e;
  } else if (value >= 1e18) {
    // Beyond exact 64-bit integers: integer digits from the normalised mantissa, then zeros.
    int e = 0;
    // The mantissa rounded to 15 fraction digits gives 16 significant digits. For 1.5e20, e=20 and
    // the digits are "15" followed by zeros.
    double m = normalise(value, &e);
    n = fixedDigits(m, 15, digits, &intDigits);
    int significant = n;
    n = 0;
    char all[64];
    // Keep at most e+1 integer digits, stopping early if the significant digits run out first.
    for (int i = 0; i < significant && n <= e; i++) all[n++] = digits[i];
    while (n <= e && n < 60) all[n++] = '0';
    memcpy(digits, all, n);
    intDigits = n;
    // Fraction digits here are always zeros, and their count is limited so that n stays at most
    // 60.
    int fracCount = precision > 60 - n ? 60 - n : precision;
    for (int i = 0; i < fracCount; i++) digits[n++] = '0';
  } else {
    n = fixedDigits(value, precision, digits, &intDigits);
  }
  // Assemble: integer digits, point, fraction, exponent.
  char text[96];
  int t = 0;
  for (int i = 0; i < intDigits; i++) text[t++] = digits[i];
  int fracCount = n - intDigits;
  if (trim) {
    while (fracCount > 0 && digits[intDigits + fracCount - 1] == '0') fracCount--;
  }
  // The point appears only before fraction digits or with '#', so "%.0f" of 3.0 prints "3" and
  // "%#.0f" prints "3.".
  if (fracCount > 0 || directive.alt) text[t++] = '.';
  for (int i = 0; i < fracCount; i++) text[t++] = digits[intDigits + i];
  if (useExponent) {
    text[t++] = upper ? 'E' : 'e';
    text[t++] = expValue < 0 ? '-' : '+';
    // The exponent has at least two digits and a third from 100 up: 1e-5 gives "e-05" and 1e300
    // gives "e+300".
    int ev = expValue < 0 ? -expValue : expValue;
    if (ev >= 100) text[t++] = static_cast<char>('0' + ev / 100);
    text[t++] = static_cast<char>('0' + (ev / 10) % 10);
    text[t++] = static_cast<char>('0' + ev % 10);
  }
  // The finished number goes in as the digits with no precision zeros, so width and the 0 flag act
  // around the sign only.
  emitField(out, directive, prefix, prefixLength, text, t, 0);
}

}  // namespace

extern "C" int frfmt_vformat(char* buffer, int size, const char* fmt, va_list args) {
  // Nothing is written for a null buffer or a non-positive size, and 0 is returned.
  if (buffer == nullptr || size <= 0) return 0;
  // One byte is reserved for the terminator, so capacity is size - 1.
  Out out{buffer, size - 1, 0};
  if (fmt == nullptr) fmt = "(null)";
  va_list ap;
  // All arguments are read through this copy, which is released by the va_end at the end.
  va_copy(ap, args);
  for (const char* p = fmt; *p != '\0'; p++) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    // `start` keeps the '%' so that an unknown conversion can be copied through as written.
    const char* start = p++;
    Directive directive;
    // Flags may come in any order and repeat; the loop stops at the first other character.
    for (;; p++) {
      if (*p == '-') {
        directive.left = true;
      } else if (*p == '+') {
        directive.plus = true;
      } else if (*p == ' ') {
        directive.space = true;
      } else if (*p == '#') {
        directive.alt = true;
      } else if (*p == '0') {
        directive.zero = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      // A '*' width comes from an int argument. A negative value means '-' plus its magnitude, as
      // in printf.
      int w = va_arg(ap, int);
      if (w < 0) {
        directive.left = true;
        w = -w;
      }
      directive.width = w;
      p++;
    } else {
      while (*p >= '0' && *p <= '9') directive.width = directive.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      p++;
      // A '.' with no digits means precision 0.
      directive.precision = 0;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        // A negative '*' precision counts as no precision.
        directive.precision = pr < 0 ? -1 : pr;
        p++;
      } else {
        while (*p >= '0' && *p <= '9')
          directive.precision = directive.precision * 10 + (*p++ - '0');
      }
    }
    // These caps bound the padding loops and the zero count; output past the capacity is dropped
    // anyway.
    if (directive.width > 4096) directive.width = 4096;
    if (directive.precision > 4096) directive.precision = 4096;
    // '-' overrides '0', as in printf.
    if (directive.left) directive.zero = false;
    // Length modifiers: 0 int, 1 char, 2 short, 3 long, 4 long long, 5 size_t, 6 intmax, 7 ptrdiff
    int length = 0;
    bool longDouble = false;
    // "hh" and "ll" are tested before "h" and "l" because each long form starts with its short
    // one. `p[1]` is read only after `p[0]` matched, so the test never reads past the terminator.
    if (p[0] == 'h' && p[1] == 'h') {
      length = 1;
      p += 2;
    } else if (*p == 'h') {
      length = 2;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = 4;
      p += 2;
    } else if (*p == 'l') {
      length = 3;
      p++;
    } else if (*p == 'q') {
      length = 4;
      p++;
    } else if (*p == 'z') {
      length = 5;
      p++;
    } else if (*p == 'j') {
      length = 6;
      p++;
    } else if (*p == 't') {
      length = 7;
      p++;
    } else if (*p == 'L') {
      longDouble = true;
      p++;
    }
    // `c` is '\0' when the format ends inside a conversion; the default case handles that.
    char c = *p;
    switch (c) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (length) {
          case 1:
            // char and short arguments arrive promoted to int, and the cast restores their width:
            // "%hhd" with 200 gives -56.
            v = static_cast<signed char>(va_arg(ap, int));
            break;
          case 2:
            v = static_cast<short>(va_arg(ap, int));
            break;
          case 3:
            v = va_arg(ap, long);
            break;
          case 4:
            v = va_arg(ap, long long);
            break;
          case 5:
            v = va_arg(ap, ptrdiff_t);
            break;
          case 6:
            v = va_arg(ap, intmax_t);
            break;
          case 7:
            v = va_arg(ap, ptrdiff_t);
            break;
          default:
            v = va_arg(ap, int);
            break;
        }
        // Negating in unsigned arithmetic handles INT64_MIN: 0 minus its uint64 image is
        // 9223372036854775808.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emitInteger(out, directive, magnitude, v < 0, true, 10, false);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (length) {
          case 1:
            v = static_cast<unsigned char>(va_arg(ap, unsigned));
            break;
          case 2:
            v = static_cast<unsigned short>(va_arg(ap, unsigned));
            break;
          case 3:
            v = va_arg(ap, unsigned long);
            break;
          case 4:
            v = va_arg(ap, unsigned long long);
            break;
          case 5:
            v = va_arg(ap, size_t);
            break;
          case 6:
            v = va_arg(ap, uintmax_t);
            break;
          case 7:
            v = static_cast<uint64_t>(va_arg(ap, ptrdiff_t));
            break;
          default:
            v = va_arg(ap, unsigned);
            break;
        }
        unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
        emitInteger(out, directive, v, false, false, base, c == 'X');
        break;
      }
      case 'p': {
        const void* v = va_arg(ap, const void*);
        // A null pointer prints as "(nil)" with space padding only.
        if (v == nullptr) {
          Directive s = directive;
          s.zero = false;
          emitField(out, s, "", 0, "(nil)", 5, 0);
        } else {
          // Non-null pointers print as lowercase hex with a "0x" prefix, because '#' is forced on.
          directive.alt = true;
          emitInteger(out, directive, reinterpret_cast<uintptr_t>(v), false, false, 16, false);
        }
        break;
      }
      case 'c': {
        char ch = static_cast<char>(va_arg(ap, int));
        directive.zero = false;
        emitField(out, directive, "", 0, &ch, 1, 0);
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) s = "(null)";
        int n = 0;
        while (s[n] != '\0' && (directive.precision < 0 || n < directive.precision)) n++;
        directive.zero = false;
        emitField(out, directive, "", 0, s, n, 0);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        // A long double argument is narrowed to double before formatting.
        double v = longDouble ? static_cast<double>(va_arg(ap, long double)) : va_arg(ap, double);
        emitFloat(out, directive, v, c);
        break;
      }
      case 'n':
        // Writing through a caller's pointer from a crash handler is never wanted.
        (void)va_arg(ap, void*);
        break;
      case '%':
        out.put('%');
        break;
      default:
        // Unknown conversion (or the format ended): copy it through as written.
        out.put(start, static_cast<int>(p - start) + (c != '\0' ? 1 : 0));
        // Step back onto the terminator, so the loop's p++ does not move past it and the loop
        // ends.
        if (c == '\0') p--;
        break;
    }
  }
  va_end(ap);
  // `length` is at most size - 1, so the terminator always fits.
  buffer[out.length] = '\0';
  return out.length;
}

// Variadic form of frfmt_vformat, with the same buffer rules and return value.
extern "C" int frfmt_format(char* buffer, int size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = frfmt_vformat(buffer, size, fmt, args);
  va_end(args);
  return n;
}

namespace {

// The C library's names and English texts of the Linux error numbers, as constants: strerror
// translates through the locale and may allocate a buffer for unknown numbers.
struct ErrorEntry {
  // Null for error 0 and for unused numbers.
  const char* name;
  const char* text;
};
// Indexed directly by error number. Entries 41 and 58 are unused, so both fields there are null.
const ErrorEntry kErrors[] = {
    {nullptr, "Success"},                                             // 0
    {"EPERM", "Operation not permitted"},                             // 1
    {"ENOENT", "No such file or directory"},                          // 2
    {"ESRCH", "No such process"},                                     // 3
    {"EINTR", "Interrupted system call"},                             // 4
    {"EIO", "Input/output error"},                                    // 5
    {"ENXIO", "No such device or address"},                           // 6
    {"E2BIG", "Argument list too long"},                              // 7
    {"ENOEXEC", "Exec format error"},                                 // 8
    {"EBADF", "Bad file descriptor"},                                 // 9
    {"ECHILD", "No child processes"},                                 // 10
    {"EAGAIN", "Resource temporarily unavailable"},                   // 11
    {"ENOMEM", "Cannot allocate memory"},                             // 12
    {"EACCES", "Permission denied"},                                  // 13
    {"EFAULT", "Bad address"},                                        // 14
    {"ENOTBLK", "Block device required"},                             // 15
    {"EBUSY", "Device or resource busy"},                             // 16
    {"EEXIST", "File exists"},                                        // 17
    {"EXDEV", "Invalid cross-device link"},                           // 18
    {"ENODEV", "No such device"},                                     // 19
    {"ENOTDIR", "Not a directory"},                                   // 20
    {"EISDIR", "Is a directory"},                                     // 21
    {"EINVAL", "Invalid argument"},                                   // 22
    {"ENFILE", "Too many open files in system"},                      // 23
    {"EMFILE", "Too many open files"},                                // 24
    {"ENOTTY", "Inappropriate ioctl for device"},                     // 25
    {"ETXTBSY", "Text file busy"},                                    // 26
    {"EFBIG", "File too large"},                                      // 27
    {"ENOSPC", "No space left on device"},                            // 28
    {"ESPIPE", "Illegal seek"},                                       // 29
    {"EROFS", "Read-only file system"},                               // 30
    {"EMLINK", "Too many links"},                                     // 31
    {"EPIPE", "Broken pipe"},                                         // 32
    {"EDOM", "Numerical argument out of domain"},                     // 33
    {"ERANGE", "Numerical result out of range"},                      // 34
    {"EDEADLK", "Resource deadlock avoided"},                         // 35
    {"ENAMETOOLONG", "File name too long"},                           // 36
    {"ENOLCK", "No locks available"},                                 // 37
    {"ENOSYS", "Function not implemented"},                           // 38
    {"ENOTEMPTY", "Directory not empty"},                             // 39
    {"ELOOP", "Too many levels of symbolic links"},                   // 40
    {nullptr, nullptr},                                               // 41
    {"ENOMSG", "No message of desired type"},                         // 42
    {"EIDRM", "Identifier removed"},                                  // 43
    {"ECHRNG", "Channel number out of range"},                        // 44
    {"EL2NSYNC", "Level 2 not synchronized"},                         // 45
    {"EL3HLT", "Level 3 halted"},                                     // 46
    {"EL3RST", "Level 3 reset"},                                      // 47
    {"ELNRNG", "Link number out of range"},                           // 48
    {"EUNATCH", "Protocol driver not attached"},                      // 49
    {"ENOCSI", "No CSI structure available"},                         // 50
    {"EL2HLT", "Level 2 halted"},                                     // 51
    {"EBADE", "Invalid exchange"},                                    // 52
    {"EBADR", "Invalid request descriptor"},                          // 53
    {"EXFULL", "Exchange full"},                                      // 54
    {"ENOANO", "No anode"},                                           // 55
    {"EBADRQC", "Invalid request code"},                              // 56
    {"EBADSLT", "Invalid slot"},                                      // 57
    {nullptr, nullptr},                                               // 58
    {"EBFONT", "Bad font file format"},                               // 59
    {"ENOSTR", "Device not a stream"},                                // 60
    {"ENODATA", "No data available"},                                 // 61
    {"ETIME", "Timer expired"},                                       // 62
    {"ENOSR", "Out of streams resources"},                            // 63
    {"ENONET", "Machine is not on the network"},                      // 64
    {"ENOPKG", "Package not installed"},                              // 65
    {"EREMOTE", "Object is remote"},                                  // 66
    {"ENOLINK", "Link has been severed"},                             // 67
    {"EADV", "Advertise error"},                                      // 68
    {"ESRMNT", "Srmount error"},                                      // 69
    {"ECOMM", "Communication error on send"},                         // 70
    {"EPROTO", "Protocol error"},                                     // 71
    {"EMULTIHOP", "Multihop attempted"},                              // 72
    {"EDOTDOT", "RFS specific error"},                                // 73
    {"EBADMSG", "Bad message"},                                       // 74
    {"EOVERFLOW", "Value too large for defined data type"},           // 75
    {"ENOTUNIQ", "Name not unique on network"},                       // 76
    {"EBADFD", "File descriptor in bad state"},                       // 77
    {"EREMCHG", "Remote address changed"},                            // 78
    {"ELIBACC", "Can not access a needed shared library"},            // 79
    {"ELIBBAD", "Accessing a corrupted shared library"},              // 80
    {"ELIBSCN", ".lib section in a.out corrupted"},                   // 81
    {"ELIBMAX", "Attempting to link in too many shared libraries"},   // 82
    {"ELIBEXEC", "Cannot exec a shared library directly"},            // 83
    {"EILSEQ", "Invalid or incomplete multibyte or wide character"},  // 84
    {"ERESTART", "Interrupted system call should be restarted"},      // 85
    {"ESTRPIPE", "Streams pipe error"},                               // 86
    {"EUSERS", "Too many users"},                                     // 87
    {"ENOTSOCK", "Socket operation on non-socket"},                   // 88
    {"EDESTADDRREQ", "Destination address required"},                 // 89
    {"EMSGSIZE", "Message too long"},                                 // 90
    {"EPROTOTYPE", "Protocol wrong type for socket"},                 // 91
    {"ENOPROTOOPT", "Protocol not available"},                        // 92
    {"EPROTONOSUPPORT", "Protocol not supported"},                    // 93
    {"ESOCKTNOSUPPORT", "Socket type not supported"},                 // 94
    {"EOPNOTSUPP", "Operation not supported"},                        // 95
    {"EPFNOSUPPORT", "Protocol family not supported"},                // 96
    {"EAFNOSUPPORT", "Address family not supported by protocol"},     // 97
    {"EADDRINUSE", "Address already in use"},                         // 98
    {"EADDRNOTAVAIL", "Cannot assign requested address"},             // 99
    {"ENETDOWN", "Network is down"},                                  // 100
    {"ENETUNREACH", "Network is unreachable"},                        // 101
    {"ENETRESET", "Network dropped connection on reset"},             // 102
    {"ECONNABORTED", "Software caused connection abort"},             // 103
    {"ECONNRESET", "Connection reset by peer"},                       // 104
    {"ENOBUFS", "No buffer space available"},                         // 105
    {"EISCONN", "Transport endpoint is already connected"},           // 106
    {"ENOTCONN", "Transport endpoint is not connected"},              // 107
    {"ESHUTDOWN", "Cannot send after transport endpoint shutdown"},   // 108
    {"ETOOMANYREFS", "Too many references: cannot splice"},           // 109
    {"ETIMEDOUT", "Connection timed out"},                            // 110
    {"ECONNREFUSED", "Connection refused"},                           // 111
    {"EHOSTDOWN", "Host is down"},                                    // 112
    {"EHOSTUNREACH", "No route to host"},                             // 113
    {"EALREADY", "Operation already in progress"},                    // 114
    {"EINPROGRESS", "Operation now in progress"},                     // 115
    {"ESTALE", "Stale file handle"},                                  // 116
    {"EUCLEAN", "Structure needs cleaning"},                          // 117
    {"ENOTNAM", "Not a XENIX named type file"},                       // 118
    {"ENAVAIL", "No XENIX semaphores available"},                     // 119
    {"EISNAM", "Is a named type file"},                               // 120
    {"EREMOTEIO", "Remote I/O error"},                                // 121
    {"EDQUOT", "Disk quota exceeded"},                                // 122
    {"ENOMEDIUM", "No medium found"},                                 // 123
    {"EMEDIUMTYPE", "Wrong medium type"},                             // 124
    {"ECANCELED", "Operation canceled"},                              // 125
    {"ENOKEY", "Required key not available"},                         // 126
    {"EKEYEXPIRED", "Key has expired"},                               // 127
    {"EKEYREVOKED", "Key has been revoked"},                          // 128
    {"EKEYREJECTED", "Key was rejected by service"},                  // 129
    {"EOWNERDEAD", "Owner died"},                                     // 130
    {"ENOTRECOVERABLE", "State not recoverable"},                     // 131
    {"ERFKILL", "Operation not possible due to RF-kill"},             // 132
    {"EHWPOISON", "Memory page has hardware error"},                  // 133
};
// Number of table entries, one past the highest error number listed.
constexpr int kErrorCount = static_cast<int>(sizeof(kErrors) / sizeof(kErrors[0]));

}  // namespace

extern "C" const char* frfmt_errorText(int errnum) {
  // Negative numbers, numbers past the table and unused entries all give "Unknown error".
  if (errnum < 0 || errnum >= kErrorCount || kErrors[errnum].text == nullptr) {
    return "Unknown error";
  }
  return kErrors[errnum].text;
}

extern "C" const char* frfmt_errorName(int errnum) {
  // Null comes back for numbers outside the table, and through the table's null names for 0 and
  // the unused entries.
  if (errnum < 0 || errnum >= kErrorCount) return nullptr;
  return kErrors[errnum].name;
}
