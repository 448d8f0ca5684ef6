// The errors of URL sessions: one sentence for each way a transfer fails, naming the server, with
// libcurl's own text kept as the error's detail.
#include "platform/foundation/URLSessionErrors.h"

#include <cstdio>
#include <cstring>

namespace fnd {
namespace {

// Any code not listed maps to URLErrorUnknown.
int64_t urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLErrorCannotConnectToHost;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return URLErrorSecureConnectionFailed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return URLErrorBadServerResponse;
    case CURLE_URL_MALFORMAT:
      return URLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLErrorUnsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLErrorHTTPTooManyRedirects;
    case CURLE_FILE_COULDNT_READ_FILE:
      return URLErrorFileDoesNotExist;
    case CURLE_WRITE_ERROR:
      return URLErrorCannotWriteToFile;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLErrorCancelled;
    default:
      return URLErrorUnknown;
  }
}

// "the server at HOST", the words every transport sentence names the other side with.
std::string serverAt(const URL& url) {
  // When the URL has no host, the whole address is named instead.
  return "the server at " + (url.host().empty() ? url.absoluteString() : url.host());
}

std::string capitalized(std::string text) {
  // Only an ASCII lower-case first letter is changed, e.g. "the server…" becomes "The server…".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

// A byte count as people read it: "1 MB", "512 KB", "1000 bytes".
std::string sizeText(int64_t bytes) {
  // Only exact multiples use a larger unit: 2097152 gives "2 MB", 2048 gives "2 KB", and 1536
  // gives "1536 bytes".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Error urlError(int64_t code, const std::string& description, const URL& url, int curlCode,
               const std::string& detail) {
  Value info = Value::dictionary();
  info.set(kLocalizedDescriptionKey, Value(description));
  info.set(kURLErrorFailingURLStringKey, Value(url.absoluteString()));
  // The default curlCode of -1 means there is no libcurl code, and an empty detail is left out.
  if (curlCode >= 0) info.set(kURLErrorCurlCodeKey, Value(curlCode));
  if (!detail.empty()) info.set(kURLErrorDetailKey, Value(detail));
  return Error(kURLErrorDomain, code, info);
}

Error timeoutError(double seconds, const URL& url) {
  char text[32];
  // %.3g keeps at most three significant digits: 30 gives "30", 0.5 gives "0.5", and 120.25 gives
  // "120". Only exactly 1 takes the singular "second".
  snprintf(text, sizeof text, "%.3g", seconds);
  return urlError(URLErrorTimedOut,
                  capitalized(serverAt(url)) + " did not answer for " + text +
                      (seconds == 1 ? " second." : " seconds."),
                  url, int(CURLE_OPERATION_TIMEDOUT));
}

Error insecureAddressError(const URL& url) {
  return urlError(URLErrorAppTransportSecurityRequiresSecureConnection,
                  "The address " + url.absoluteString() +
                      " is not a secure (HTTPS) address; it was not requested.",
                  url);
}

Error tooLargeError(int64_t limit, const URL& url) {
  return urlError(URLErrorDataLengthExceedsMaximum,
                  capitalized(serverAt(url)) + " sent more than " + sizeText(limit) +
                      ", the most this request accepts; the rest was not read.",
                  url);
}

// A sentence that names the cause of a failed transfer; libcurl's own text goes along as the
// error's detail for the logs. `redirect` is where a refused redirect pointed, if there was one.
Error curlError(CURLcode code, const char* errorBuffer, const URL& url,
                const std::string& redirect) {
  // The transfer's own error buffer is preferred when it holds text; otherwise libcurl's generic
  // text for the code is used.
  std::string detail = errorBuffer && errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  int64_t urlCode = urlErrorCode(code);
  std::string server = serverAt(url);
  std::string text;
  // A refused redirect is reported before the code is looked at, so whatever CURLcode ended the
  // transfer, the message names the insecure target.
  if (!redirect.empty()) {
    return urlError(URLErrorAppTransportSecurityRequiresSecureConnection,
                    capitalized(server) + " redirected to the insecure address " + redirect +
                        ", which was refused.",
                    url, int(code), detail);
  }
  // The message follows the URL error code rather than the CURLcode, so all curl codes that map
  // together share one sentence.
  switch (urlCode) {
    case URLErrorTimedOut:
      text = capitalized(server) + " did not answer in time.";
      break;
    case URLErrorCannotFindHost:
      text = capitalized(server) + " could not be found (no such host name).";
      break;
    case URLErrorCannotConnectToHost:
      text = "No connection could be made to " + server + ".";
      break;
    case URLErrorServerCertificateUntrusted:
      text = "The certificate of " + server + " is not trusted.";
      break;
    case URLErrorSecureConnectionFailed:
      text = "No secure connection could be made to " + server + ".";
      break;
    case URLErrorNetworkConnectionLost:
      text = "The connection to " + server + " was lost before the transfer ended.";
      break;
    case URLErrorBadServerResponse:
      text = capitalized(server) + " sent an answer that could not be read.";
      break;
    case URLErrorBadURL:
      text = "The address " + url.absoluteString() + " is not valid.";
      break;
    case URLErrorUnsupportedURL:
      // Only CURLE_UNSUPPORTED_PROTOCOL reaches this case, and its message describes the address
      // as not HTTPS.
      text = "The address " + url.absoluteString() + " is not a secure (HTTPS) address.";
      break;
    case URLErrorHTTPTooManyRedirects:
      text = capitalized(server) + " redirected too many times.";
      break;
    case URLErrorCannotWriteToFile:
      text = "The download could not be written to disk.";
      break;
    case URLErrorCancelled:
      text = "The transfer was cancelled.";
      break;
    // This also covers URLErrorFileDoesNotExist, which has no sentence of its own, so such an
    // error keeps its code but gets the general message.
    default:
      text = "The transfer from " + server + " failed.";
      break;
  }
  return urlError(urlCode, text, url, int(code), detail);
}

Error cancelledError(const URL& url) {
  // No curl code or detail goes into the user info.
  return urlError(URLErrorCancelled, "The transfer was cancelled.", url);
}

// The error of a download whose bytes the disk refused.
Error writeError(int err, const URL& url) {
  // strerror(err) supplies the system's text, e.g. ENOSPC gives "No space left on device" with
  // glibc.
  return urlError(URLErrorCannotWriteToFile,
                  std::string("The download could not be written to disk: ") + strerror(err) + ".",
                  url);
}

}  // namespace fnd
