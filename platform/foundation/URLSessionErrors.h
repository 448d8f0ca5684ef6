// The errors of URL sessions (private to URLSession.cpp and its units): each is an Error of
// kURLErrorDomain whose description is a sentence for people and whose user info names the failing
// URL, and the libcurl code and text where there are any.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "platform/foundation/URLSession.h"

namespace fnd {

// An error of kURLErrorDomain with this code and description; curlCode (when not negative) and
// detail go into the user info.
Error urlError(int64_t code, const std::string& description, const URL& url, int curlCode = -1,
               const std::string& detail = "");
// The server did not answer for this many seconds.
Error timeoutError(double seconds, const URL& url);
// The address is not HTTPS; nothing was requested.
Error insecureAddressError(const URL& url);
// The server sent more than the request accepts.
Error tooLargeError(int64_t limit, const URL& url);
// A sentence that names the cause of a failed transfer; libcurl's own text goes along as the
// error's detail for the logs. `redirect` is where a refused redirect pointed, if there was one.
Error curlError(CURLcode code, const char* errorBuffer, const URL& url,
                const std::string& redirect = "");
// The transfer was cancelled.
Error cancelledError(const URL& url);
// The disk refused a download's bytes (errno err).
Error writeError(int err, const URL& url);

}  // namespace fnd
