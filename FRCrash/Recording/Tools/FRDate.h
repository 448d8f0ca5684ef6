// Crash-time code: async-signal-safe, no allocation, no locks.
// Dates as text, computed here because the C library's gmtime_r takes the time-zone lock, which a
// crashed process may hold.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Unix seconds as "YYYY-MM-DDThh:mm:ssZ" (UTC) into `buffer21`, which holds at least 21 bytes.
// Years outside 0-9999 are cut to 20 characters rather than overrun the buffer.
void frdate_utcString(time_t date, char* buffer21);

#ifdef __cplusplus
}
#endif
