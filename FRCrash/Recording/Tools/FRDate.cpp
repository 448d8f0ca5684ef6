// Crash-time code: async-signal-safe, no allocation, no locks.
#include "FRCrash/Recording/Tools/FRDate.h"

#include <stdint.h>
#include <string.h>

extern "C" {

void frdate_utcString(time_t date, char* buffer21) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), computed here because gmtime_r
  // takes the time-zone lock, which a crashed process may hold.
  int64_t t = static_cast<int64_t>(date);
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates toward zero, so before 1970 the remainder is negative; borrowing a day
  // fixes it, e.g. t = -1 gives days -1, secs 86399.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  int64_t z = days + 719468;
  // Subtracting 146096 first makes the division by a 400-year cycle of days floor rather than
  // truncate for negative z.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February belong to the next civil year, hence the
  // increment below.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) {
    year++;
  }
  int hour = static_cast<int>(secs / 3600);
  int minute = static_cast<int>(secs / 60 % 60);
  int second = static_cast<int>(secs % 60);

  char text[64];
  int len = 0;
  if (year < 0) {
    text[len++] = '-';
  }
  char digits[24];
  int nd = 0;
  uint64_t magnitude = uint64_t(year < 0 ? -year : year);
  char reversed[24];
  do {
    reversed[nd++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = 0; i < nd; i++) {
    digits[i] = reversed[nd - 1 - i];
  }
  // Years below 1000 are zero-padded to four digits, e.g. 987 becomes 0987.
  for (int i = nd; i < 4; i++) {
    text[len++] = '0';
  }
  memcpy(text + len, digits, nd);
  len += nd;
  auto two = [&](char sep, int v) {
    text[len++] = sep;
    text[len++] = static_cast<char>('0' + v / 10);
    text[len++] = static_cast<char>('0' + v % 10);
  };
  two('-', static_cast<int>(month));
  two('-', static_cast<int>(day));
  two('T', hour);
  two(':', minute);
  two(':', second);
  text[len++] = 'Z';
  // Only a four-digit non-negative year gives exactly 20 characters; longer text is cut so the
  // terminator still fits.
  if (len > 20) {
    len = 20;
  }
  memcpy(buffer21, text, len);
  buffer21[len] = '\0';
}

}  // extern "C"
