// URL sessions on libcurl: data tasks with a completion, download tasks that report to a
// delegate, invalidation, and a synchronous request.
//
// Each session owns one worker thread that drives a curl multi handle for all of its tasks, and
// one serial delegate queue on which every delegate call and every completion runs, in the order
// the events happened. Downloads stream to a temporary file on disk; nothing holds a whole body in
// memory except data tasks, whose body is what they return.
//
// Only HTTPS is spoken: a request for any other scheme fails before anything is sent, and a
// redirect to any other scheme fails the task instead of being followed. A request may refuse
// redirects altogether (URLRequest::setFollowsRedirects) and keep only the start of a long
// answer (URLRequest::setMaximumResponseBodyLength). TLS peer and host
// verification is always on. A configuration may add one CA bundle file to the system's trust
// store (local test and demo servers with a certificate of their own).
//
// Errors use the URL error domain and codes callers already know (cancelled -999, timed out
// -1001, cannot find host -1003, ...); the description is one sentence that names the cause and
// the server ("The certificate of the server at example.org is not trusted."), and libcurl's own
// text is kept under kURLErrorDetailKey for the logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLRequest.h"
#include "platform/foundation/Value.h"

namespace fnd {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// userInfo keys of URL errors: the failing URL's text and the libcurl result code.
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr const char* kURLErrorCurlCodeKey = "CURLcode";
// userInfo key of the transfer library's own text for what failed.
inline constexpr const char* kURLErrorDetailKey = "NSDebugDescription";

enum URLErrorCode : int64_t {
  URLErrorUnknown = -1,
  URLErrorCancelled = -999,
  URLErrorBadURL = -1000,
  URLErrorTimedOut = -1001,
  URLErrorUnsupportedURL = -1002,
  URLErrorCannotFindHost = -1003,
  URLErrorCannotConnectToHost = -1004,
  URLErrorNetworkConnectionLost = -1005,
  URLErrorBadServerResponse = -1011,
  URLErrorHTTPTooManyRedirects = -1007,
  URLErrorResourceUnavailable = -1008,
  URLErrorAppTransportSecurityRequiresSecureConnection = -1022,
  URLErrorDataLengthExceedsMaximum = -1103,
  URLErrorFileDoesNotExist = -1100,
  URLErrorSecureConnectionFailed = -1200,
  URLErrorServerCertificateUntrusted = -1202,
  URLErrorCannotCreateFile = -3000,
  URLErrorCannotWriteToFile = -3003,
};

class URLSessionConfiguration {
 public:
  // Protocol cache policy, 60 s request time-out, 7 days resource time-out, no extra headers.
  static URLSessionConfiguration defaultSessionConfiguration();

  URLRequestCachePolicy requestCachePolicy() const { return requestCachePolicy_; }
  void setRequestCachePolicy(URLRequestCachePolicy p) { requestCachePolicy_ = p; }
  // Seconds a task may wait for more data before it fails with a time-out (used when the request
  // itself keeps the default).
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double s) { timeoutIntervalForRequest_ = s; }
  // Seconds a whole task may take.
  double timeoutIntervalForResource() const { return timeoutIntervalForResource_; }
  void setTimeoutIntervalForResource(double s) { timeoutIntervalForResource_ = s; }
  // Headers added to every request that does not set the same field itself.
  const HTTPHeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(HTTPHeaderFields h) { additionalHeaders_ = std::move(h); }
  // A PEM file of extra trusted CA certificates, added to the system's store; empty: none.
  const std::string& additionalCABundlePath() const { return caBundlePath_; }
  void setAdditionalCABundlePath(std::string path) { caBundlePath_ = std::move(path); }
  // The most bytes of a body that a data task (or a synchronous request) reads; a larger answer
  // fails with URLErrorDataLengthExceedsMaximum as soon as it is seen to be larger, announced or
  // not. 0: no limit. Downloads go to disk and are not limited by this.
  int64_t maximumDataLength() const { return maximumDataLength_; }
  void setMaximumDataLength(int64_t bytes) { maximumDataLength_ = bytes; }

 private:
  URLRequestCachePolicy requestCachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutIntervalForRequest_ = 60.0;
  double timeoutIntervalForResource_ = 7 * 24 * 3600.0;
  HTTPHeaderFields additionalHeaders_;
  std::string caBundlePath_;
  int64_t maximumDataLength_ = 0;
};

class URLSession;
class URLSessionTask;
struct URLSessionTaskAccess;
class URLSessionDownloadTask;

enum class URLSessionTaskState : int { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

// The delegate of a session. Every call arrives on the session's delegate queue. The method names
// join the keywords of the callbacks they stand for (a method named after the first keyword
// alone would hide the URLSession class inside the delegate).
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // The session is invalid; the last call the session makes. The error is none after
  // invalidateAndCancel or finishTasksAndInvalidate.
  virtual void URLSessionDidBecomeInvalidWithError(URLSession& session,
                                                   const OptionalError& error) {}
  // A task ended: none for success (whatever the HTTP status), else why it failed. Exactly once
  // per task, after every other call for that task.
  virtual void URLSessionTaskDidCompleteWithError(URLSession& session, URLSessionTask& task,
                                                  const OptionalError& error) {}
  // Data of a download task reached the disk: bytesWritten since the last call, totalBytesWritten
  // in all. At most about once a frame (1/60 s) while data streams in; a call for the last bytes
  // comes before the finished call. totalBytesExpectedToWrite is -1 when the server did not
  // announce a length.
  virtual void URLSessionDownloadTaskDidWriteData(URLSession& session, URLSessionDownloadTask& task,
                                                  int64_t bytesWritten, int64_t totalBytesWritten,
                                                  int64_t totalBytesExpectedToWrite) {}
  // A download finished; location is a temporary file that is removed when this call returns,
  // so the delegate moves (or opens) it before returning. Comes before the completed call, and
  // only for a download that got a complete response (any HTTP status).
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(URLSession& session,
                                                               URLSessionDownloadTask& task,
                                                               const URL& location) {}
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  virtual ~URLSessionTask();

  // Starts a task that was created suspended. Calling it again does nothing.
  void resume();
  // Stops the task; it completes with a cancelled error (unless it already completed).
  void cancel();

  URLSessionTaskState state() const;
  uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }
  // The response once its headers have arrived; none before.
  URLResponsePtr response() const;
  // The error the task completed with; none while running or after success.
  OptionalError error() const;
  int64_t countOfBytesReceived() const;
  // -1 until the response says, and when it announces no length.
  int64_t countOfBytesExpectedToReceive() const;

  struct Impl;

 protected:
  URLSessionTask(std::weak_ptr<URLSession> session, URLRequest request, uint64_t identifier);

 private:
  friend struct URLSessionTaskAccess;
  std::weak_ptr<URLSession> session_;
  URLRequest request_;
  uint64_t identifier_;
  std::unique_ptr<Impl> impl_;
};

class URLSessionDataTask : public URLSessionTask {
 private:
  friend struct URLSessionTaskAccess;
  using URLSessionTask::URLSessionTask;
};

class URLSessionDownloadTask : public URLSessionTask {
 private:
  friend struct URLSessionTaskAccess;
  using URLSessionTask::URLSessionTask;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // (body or none, response or none, error or none): the body is present (maybe empty) whenever
  // the error is none; an HTTP status outside 200-299 is not an error, read it from the response.
  using DataTaskCompletion =
      std::function<void(std::optional<Bytes> data, URLResponsePtr response, OptionalError error)>;

  // A session without a delegate (data tasks with completions).
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& config);
  // A session that holds its delegate strongly until it is invalidated. Without a queue the
  // session makes a serial delegate queue of its own.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& config, std::shared_ptr<URLSessionDelegate> delegate,
      std::shared_ptr<DispatchQueue> delegateQueue = nullptr);

  ~URLSession();

  // Tasks are created suspended: call resume(). On an invalidated session they are created
  // already completed with an error, reported like any other outcome once resumed.
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                          DataTaskCompletion completion);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url,
                                                      DataTaskCompletion completion);
  // Without a completion the delegate hears of the task.
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const URL& url);

  // Cancels every task, then tells the delegate the session became invalid (error none) and lets
  // go of it. No new task can run afterwards.
  void invalidateAndCancel();
  // Lets running tasks finish, then invalidates as above.
  void finishTasksAndInvalidate();

  const URLSessionConfiguration& configuration() const { return config_; }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  // None after invalidation.
  std::shared_ptr<URLSessionDelegate> delegate() const;

  struct Impl;

 private:
  URLSession(const URLSessionConfiguration& config, std::shared_ptr<URLSessionDelegate> delegate,
             std::shared_ptr<DispatchQueue> delegateQueue);
  friend class URLSessionTask;
  bool markInvalidated();
  URLSessionConfiguration config_;
  std::shared_ptr<DispatchQueue> delegateQueue_;
  std::shared_ptr<Impl> impl_;
};

// One blocking request, for code that already runs on a background queue.
class URLConnection {
 public:
  // Returns the body (none on a transport error) and fills response and error. An HTTP status
  // outside 200-299 is not an error. The configuration supplies the extra CA bundle and the
  // additional headers.
  static std::optional<Bytes> sendSynchronousRequest(
      const URLRequest& request, URLResponsePtr* response, OptionalError* error,
      const URLSessionConfiguration& config =
          URLSessionConfiguration::defaultSessionConfiguration());
};

}  // namespace fnd
