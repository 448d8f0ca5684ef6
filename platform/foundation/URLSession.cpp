#include "platform/foundation/URLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URLSessionCache.h"
#include "platform/foundation/URLSessionErrors.h"

namespace fnd {
namespace {

std::once_flag gCurlInit;
void ensureCurl() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool sameField(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Seconds of the request's time-out: the request's own unless it kept the default, then the
// session's.
double requestTimeout(const URLRequest& request, const URLSessionConfiguration& config) {
  double t = request.timeoutInterval();
  if (t == URLRequest::kDefaultTimeoutInterval) t = config.timeoutIntervalForRequest();
  return t > 0 ? t : URLRequest::kDefaultTimeoutInterval;
}

URLRequestCachePolicy effectivePolicy(const URLRequest& request,
                                      const URLSessionConfiguration& config) {
  return request.cachePolicy() == URLRequestCachePolicy::UseProtocolCachePolicy
             ? config.requestCachePolicy()
             : request.cachePolicy();
}

std::string userAgent() {
  Value info = Bundle::mainBundle().infoDictionary();
  std::string name = info.get(kCFBundleNameKey).string();
  std::string version = info.get(kCFBundleVersionKey).string();
  std::string agent = name.empty() ? "unknown" : name;
  if (!version.empty()) agent += "/" + version;
  agent += " (Linux) libcurl/";
  agent += curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-task state. Everything about the transfer is touched only on the session's worker thread,
// except the fields under `mutex` (read by the task's public accessors and delegate jobs).

struct URLSessionTask::Impl {
  enum class Kind { Data, Download };
  Kind kind = Kind::Data;
  URLSession::DataTaskCompletion completion;
  std::optional<Error> presetError;  // created on an invalidated session

  // Worker-thread state.
  bool started = false;  // handed to the worker (resume)
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Bytes body;
  int fd = -1;
  std::string tempPath;
  int writeErrno = 0;
  // What arrived for a download during one pass of the transfer loop, written in one call at the
  // end of the pass (or when it fills up): a few large writes instead of one per TLS record.
  std::vector<char> unwritten;
  HTTPHeaderFields headers;
  // Stall detection: when the transfer last moved, and whether it stood still too long.
  double idleTimeout = 60;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastDown = -1, lastUp = -1;
  bool timedOut = false;
  bool headersDone = false;
  // The most body bytes a data task reads (0: no limit), and whether the answer was larger.
  int64_t maxData = 0;
  bool tooLarge = false;
  // The most body bytes kept by a request that wants only the start (0: all), and whether the
  // transfer was ended there on purpose.
  int64_t keepBody = 0;
  bool cutShort = false;

  // Progress reporting of downloads: bytes not yet reported, and whether a report is queued.
  std::mutex progressMutex;
  int64_t unreported = 0;
  int64_t written = 0;
  bool reportQueued = false;
  // When the last report was queued (worker thread).
  std::chrono::steady_clock::time_point lastReport;

  std::atomic<int64_t> bytesReceived{0};
  std::atomic<int64_t> bytesExpected{-1};

  mutable std::mutex mutex;
  URLSessionTaskState state = URLSessionTaskState::Suspended;
  URLResponsePtr response;
  OptionalError error;
};

// The session's code reaches into tasks through this one door.
struct URLSessionTaskAccess {
  static URLSessionTask::Impl& impl(const URLSessionTask& task) { return *task.impl_; }
  template <typename T>
  static std::shared_ptr<T> create(std::weak_ptr<URLSession> session, const URLRequest& request,
                                   uint64_t id) {
    return std::shared_ptr<T>(new T(std::move(session), request, id));
  }
};
using TA = URLSessionTaskAccess;

// The shortest time between two progress reports of a download: about one a frame of the
// screen. A fast download writes a chunk every few microseconds, and a report for each one would
// cost the delegate (and whatever it redraws) far more than the transfer itself.
constexpr std::chrono::microseconds kProgressInterval{16667};
// The most bytes of a download kept in memory before they are written.
constexpr size_t kWriteBatch = 256 * 1024;

struct URLSession::Impl : std::enable_shared_from_this<URLSession::Impl> {
  URLSessionConfiguration config;
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<URLSession> self;
  std::string agent;

  std::mutex mutex;
  std::shared_ptr<URLSessionDelegate> delegate;  // dropped at invalidation
  bool invalidated = false;                      // no new tasks run
  std::deque<std::function<void()>> commands;
  bool shutdown = false;
  std::thread worker;
  std::thread::id workerId;

  // Worker-thread state.
  CURLM* multi = nullptr;
  std::map<CURL*, std::shared_ptr<URLSessionTask>> running;
  std::vector<std::weak_ptr<URLSessionTask>> created;
  std::shared_ptr<URLSession> keepAlive;  // while tasks run, as the tasks hold their session
  bool invalidateWhenIdle = false;
  bool invalidationSent = false;
  uint64_t nextIdentifier = 1;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  std::shared_ptr<URLSessionDelegate> currentDelegate() {
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
  }

  // Tasks are remembered (weakly) so that invalidateAndCancel reaches those never resumed too;
  // the list drops tasks that are gone now and then, so a long-lived session does not grow.
  void remember(const std::weak_ptr<URLSessionTask>& task) {
    if (created.size() >= 64) {
      std::erase_if(created, [](const std::weak_ptr<URLSessionTask>& w) { return w.expired(); });
    }
    created.push_back(task);
  }

  void run();
  // Queues a progress report of a download's bytes written since the last one: at once when
  // `final`, else when the last report is at least kProgressInterval old. Answers how many
  // milliseconds remain until unreported bytes are due, or -1 when nothing waits.
  int reportProgress(const std::shared_ptr<URLSessionTask>& task, bool final);
  void start(const std::shared_ptr<URLSessionTask>& task);
  void finish(const std::shared_ptr<URLSessionTask>& task, OptionalError error);
  void cancel(const std::shared_ptr<URLSessionTask>& task);
  void invalidateNowIfIdle();
  void cancelAll();
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<URLSessionTask::Impl*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim 1xx): start its headers afresh.
    t->headers.clear();
    t->headersDone = false;
  } else if (line.empty()) {
    t->headersDone = true;
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      bool replaced = false;
      for (auto& [key, existing] : t->headers) {
        if (sameField(key, name)) {
          existing = std::string(value);
          replaced = true;
        }
      }
      if (!replaced) t->headers.emplace_back(std::move(name), std::string(value));
    }
  }
  return length;
}

}  // namespace

// Where the last answer redirected to, when that is not an HTTPS address (so the transfer library
// refused to follow it); empty otherwise.
static std::string refusedRedirect(URLSessionTask::Impl& t) {
  long code = 0;
  if (t.easy) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 300 || code > 399) return {};
  for (const auto& [name, value] : t.headers) {
    if (!sameField(name, "Location")) continue;
    auto target = URL::URLWithString(value);
    if (target && target->scheme() != "https") return target->absoluteString();
  }
  return {};
}

// The error of a transfer that ended with this code (not CURLE_OK), from what the task saw.
static Error transferError(CURLcode code, URLSessionTask::Impl& t, const URL& url) {
  if (code == CURLE_ABORTED_BY_CALLBACK && t.timedOut) return timeoutError(t.idleTimeout, url);
  if ((code == CURLE_WRITE_ERROR && t.tooLarge) || code == CURLE_FILESIZE_EXCEEDED) {
    return tooLargeError(t.maxData, url);
  }
  if (code == CURLE_WRITE_ERROR && t.writeErrno) {
    return urlError(
        URLErrorCannotWriteToFile,
        std::string("The download could not be written to disk: ") + strerror(t.writeErrno) + ".",
        url, int(code));
  }
  return curlError(code, t.errorBuffer, url, refusedRedirect(t));
}

// Builds the response from what has arrived so far (on the worker thread).
static URLResponsePtr makeResponse(URLSessionTask::Impl& t, const URL& requested) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  URL url = requested;
  if (effective) {
    if (auto parsed = URL::URLWithString(effective)) url = *parsed;
  }
  bool http = url.scheme() == "http" || url.scheme() == "https";
  return std::make_shared<URLResponse>(url, length >= 0 ? int64_t(length) : -1, http, int(code),
                                       t.headers);
}

// Writes bytes of a download to its file and counts them as written (for the progress reports);
// false, with the reason in writeErrno, when the disk refuses them.
static bool writeToDisk(URLSessionTask::Impl& t, const char* data, size_t length) {
  for (size_t done = 0; done < length;) {
    ssize_t n = write(t.fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.writeErrno = errno;
      return false;
    }
    done += size_t(n);
  }
  std::lock_guard<std::mutex> lock(t.progressMutex);
  t.unreported += int64_t(length);
  t.written += int64_t(length);
  return true;
}

static bool writeUnwritten(URLSessionTask::Impl& t) {
  if (t.unwritten.empty()) return true;
  bool written = writeToDisk(t, t.unwritten.data(), t.unwritten.size());
  t.unwritten.clear();
  return written;
}

struct WriteContext {
  URLSession::Impl* session;
  std::shared_ptr<URLSessionTask> task;
};

static size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<WriteContext*>(user);
  URLSessionTask& task = *ctx->task;
  URLSessionTask::Impl& t = TA::impl(task);
  size_t length = size * count;
  if (!t.response) {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.response = makeResponse(t, task.originalRequest().url());
  }
  if (t.bytesExpected.load() < 0 && t.response->expectedContentLength() >= 0) {
    t.bytesExpected = t.response->expectedContentLength();
  }
  if (t.kind == URLSessionTask::Impl::Kind::Data) {
    if (t.keepBody > 0 && int64_t(t.body.size() + length) > t.keepBody) {
      size_t room = size_t(t.keepBody - int64_t(t.body.size()));
      t.body.insert(t.body.end(), data, data + room);
      t.bytesReceived += int64_t(room);
      t.cutShort = true;
      return 0;  // curl stops reading; the answer is complete as far as the request wants it
    }
    if (t.maxData > 0 && int64_t(t.body.size() + length) > t.maxData) {
      t.tooLarge = true;
      return 0;  // curl stops reading at once: a write error, reported as too large
    }
    t.body.insert(t.body.end(), data, data + length);
    t.bytesReceived += int64_t(length);
    return length;
  }
  if (t.unwritten.size() + length > kWriteBatch && !writeUnwritten(t)) return 0;
  if (length >= kWriteBatch) {
    if (!writeToDisk(t, data, length)) return 0;  // curl fails the transfer with a write error
  } else {
    t.unwritten.insert(t.unwritten.end(), data, data + length);
  }
  t.bytesReceived += int64_t(length);
  ctx->session->reportProgress(ctx->task, false);
  return length;
}

int URLSession::Impl::reportProgress(const std::shared_ptr<URLSessionTask>& task, bool final) {
  URLSessionTask::Impl& t = TA::impl(*task);
  auto now = std::chrono::steady_clock::now();
  bool due = final || now - t.lastReport >= kProgressInterval;
  bool post = false;
  bool queued;
  {
    std::lock_guard<std::mutex> lock(t.progressMutex);
    if (t.unreported == 0) return -1;
    // A report still waiting on the delegate queue takes these bytes along when it runs, so a
    // slow delegate gets fewer, larger reports instead of a backlog.
    queued = t.reportQueued;
    if (due && !queued) t.reportQueued = post = true;
  }
  if (!post) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        queued ? kProgressInterval : t.lastReport + kProgressInterval - now);
    return int(std::max<int64_t>(wait.count(), 1));
  }
  t.lastReport = now;
  auto session = self.lock();
  auto delegate = currentDelegate();
  auto download = std::static_pointer_cast<URLSessionDownloadTask>(task);
  queue->async([session, delegate, download] {
    URLSessionTask::Impl& ti = TA::impl(*download);
    int64_t bytes, total;
    {
      std::lock_guard<std::mutex> lock(ti.progressMutex);
      bytes = ti.unreported;
      total = ti.written;
      ti.unreported = 0;
      ti.reportQueued = false;
    }
    if (delegate && session && bytes > 0) {
      delegate->URLSessionDownloadTaskDidWriteData(*session, *download, bytes, total,
                                                   download->countOfBytesExpectedToReceive());
    }
  });
  return -1;
}

// Sets up an easy handle for a request; shared by sessions and the synchronous request.
static int onTransferInfo(void* user, curl_off_t, curl_off_t downloaded, curl_off_t,
                          curl_off_t uploaded) {
  auto* t = static_cast<URLSessionTask::Impl*>(user);
  auto now = std::chrono::steady_clock::now();
  if (downloaded != t->lastDown || uploaded != t->lastUp) {
    t->lastDown = downloaded;
    t->lastUp = uploaded;
    t->lastActivity = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - t->lastActivity).count() > t->idleTimeout) {
    t->timedOut = true;
    return 1;  // curl ends the transfer; reported as a time-out
  }
  return 0;
}

static bool configureEasy(CURL* easy, const URLRequest& request,
                          const URLSessionConfiguration& config, URLSessionTask::Impl* state,
                          curl_slist** headerList, char* errorBuffer, const std::string& agent,
                          bool acceptEncoding) {
  const URL& url = request.url();
  curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, for the request and for every redirect: a redirect elsewhere ends the transfer.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followsRedirects() ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  // Peer and host verification stay on, always. An extra CA file is loaded next to the system's
  // certificate directory, so the system's trust is kept.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.additionalCABundlePath().empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, config.additionalCABundlePath().c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (acceptEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Bodies held in memory may be limited; an announced length above the limit fails at once.
  state->maxData = acceptEncoding ? config.maximumDataLength() : 0;
  if (state->maxData > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(state->maxData));
  }
  state->keepBody = acceptEncoding ? request.maximumResponseBodyLength() : 0;

  double timeout = requestTimeout(request, config);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeout * 1000));
  // The request time-out is an idle time-out: the transfer fails when no byte has moved for that
  // long, however long it has run before (a slow but steady download goes on).
  state->idleTimeout = timeout;
  state->lastActivity = std::chrono::steady_clock::now();
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state);
  double resource = config.timeoutIntervalForResource();
  if (resource > 0 && resource < 1e9) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(resource * 1000));
  }

  const std::string& method = request.HTTPMethod();
  const auto& body = request.HTTPBody();
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body) {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  };
  for (const auto& [name, value] : request.allHTTPHeaderFields()) add(name, value);
  for (const auto& [name, value] : config.HTTPAdditionalHeaders()) {
    if (!request.valueForHTTPHeaderField(name)) add(name, value);
  }
  // Bodies go at once; waiting for "100 Continue" only adds a round trip.
  if (body) list = curl_slist_append(list, "Expect:");
  if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  *headerList = list;
  return true;
}

void URLSession::Impl::start(const std::shared_ptr<URLSessionTask>& task) {
  URLSessionTask::Impl& t = TA::impl(*task);
  if (t.started) return;
  t.started = true;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.state == URLSessionTaskState::Completed) return;
    t.state = URLSessionTaskState::Running;
  }
  if (t.presetError) {
    finish(task, t.presetError);
    return;
  }
  const URLRequest& request = task->originalRequest();
  if (request.url().scheme() != "https") {
    finish(task, insecureAddressError(request.url()));
    return;
  }

  // Answers from the cache, for data tasks that may use it.
  if (t.kind == URLSessionTask::Impl::Kind::Data && request.HTTPMethod() == "GET" &&
      !request.HTTPBody()) {
    auto policy = effectivePolicy(request, config);
    if (policy != URLRequestCachePolicy::ReloadIgnoringLocalCacheData) {
      bool allowStale = policy != URLRequestCachePolicy::UseProtocolCachePolicy;
      if (auto hit = ResponseCache::shared().lookup(request.url().absoluteString(), allowStale)) {
        {
          std::lock_guard<std::mutex> lock(t.mutex);
          t.response = hit->response;
        }
        t.body = hit->data;
        t.bytesReceived = int64_t(t.body.size());
        finish(task, std::nullopt);
        return;
      }
      if (policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
        finish(task, urlError(URLErrorResourceUnavailable, "no cached response", request.url()));
        return;
      }
    }
  }

  if (t.kind == URLSessionTask::Impl::Kind::Download) {
    std::string pattern = NSTemporaryDirectory() + "URLSessionDownload-XXXXXX.tmp";
    int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      finish(task, urlError(URLErrorCannotCreateFile,
                            "The download could not be saved: no file could be made in " +
                                NSTemporaryDirectory() + " (" + strerror(err) + ").",
                            request.url()));
      return;
    }
    t.fd = fd;
    t.tempPath = pattern;
    t.unwritten.reserve(kWriteBatch);
  }

  t.easy = curl_easy_init();
  if (!t.easy) {
    finish(task, urlError(URLErrorUnknown, "cannot create a transfer", request.url()));
    return;
  }
  configureEasy(t.easy, request, config, &t, &t.headerList, t.errorBuffer, agent,
                t.kind == URLSessionTask::Impl::Kind::Data);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  auto* ctx = new WriteContext{this, task};
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, ctx);
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, ctx);
  if (t.kind == URLSessionTask::Impl::Kind::Download) {
    // Larger reads mean fewer write calls and progress reports for big packages.
    curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  running[t.easy] = task;
  if (!keepAlive) keepAlive = self.lock();
  curl_multi_add_handle(multi, t.easy);
}

void URLSession::Impl::finish(const std::shared_ptr<URLSessionTask>& task, OptionalError error) {
  URLSessionTask::Impl& t = TA::impl(*task);
  if (t.easy) {
    curl_multi_remove_handle(multi, t.easy);
    void* ctx = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_PRIVATE, &ctx);
    if (!error && !t.response) {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.response = makeResponse(t, task->originalRequest().url());
    }
    running.erase(t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    delete static_cast<WriteContext*>(ctx);
  }
  if (t.headerList) {
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
  }
  if (t.fd >= 0) {
    if (!error && !writeUnwritten(t))
      error = writeError(t.writeErrno, task->originalRequest().url());
    if (close(t.fd) != 0 && !error) error = writeError(errno, task->originalRequest().url());
    t.fd = -1;
  }
  std::vector<char>().swap(t.unwritten);
  URLResponsePtr response;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.state == URLSessionTaskState::Completed) return;
    t.state = URLSessionTaskState::Completed;
    t.error = error;
    response = t.response;
  }

  // The last bytes are reported before the download is said to be finished.
  if (t.kind == URLSessionTask::Impl::Kind::Download && !error) reportProgress(task, true);
  auto session = self.lock();
  auto delegate = currentDelegate();
  if (t.kind == URLSessionTask::Impl::Kind::Download) {
    std::string path = t.tempPath;
    if (error && !path.empty()) unlink(path.c_str());
    auto download = std::static_pointer_cast<URLSessionDownloadTask>(task);
    queue->async([session, delegate, download, error, path] {
      if (!error) {
        if (delegate && session) {
          delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(*session, *download,
                                                                    URL::fileURLWithPath(path));
        }
        // The file is the session's: whatever the delegate did not move away goes now.
        unlink(path.c_str());
      }
      if (delegate && session)
        delegate->URLSessionTaskDidCompleteWithError(*session, *download, error);
    });
  } else {
    std::optional<Bytes> body;
    if (!error) {
      body = std::move(t.body);
      if (task->originalRequest().HTTPMethod() == "GET" && !t.cutShort) {
        ResponseCache::shared().store(task->originalRequest().url().absoluteString(), *body,
                                      response);
      }
    }
    t.body.clear();
    auto completion = std::move(t.completion);
    t.completion = nullptr;
    queue->async([session, delegate, task, completion, body = std::move(body), response, error] {
      if (completion) {
        completion(body, error ? nullptr : response, error);
      } else if (delegate && session) {
        delegate->URLSessionTaskDidCompleteWithError(*session, *task, error);
      }
    });
  }
  invalidateNowIfIdle();
}

void URLSession::Impl::cancel(const std::shared_ptr<URLSessionTask>& task) {
  URLSessionTask::Impl& t = TA::impl(*task);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.state == URLSessionTaskState::Completed) return;
    t.state = URLSessionTaskState::Canceling;
  }
  t.started = true;  // a later resume() must not start it
  finish(task, cancelledError(task->originalRequest().url()));
}

void URLSession::Impl::cancelAll() {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  for (auto& weak : created) {
    if (auto task = weak.lock()) tasks.push_back(task);
  }
  for (auto& [easy, task] : running) tasks.push_back(task);
  for (auto& task : tasks) cancel(task);
  created.clear();
}

void URLSession::Impl::invalidateNowIfIdle() {
  if (!invalidateWhenIdle || invalidationSent || !running.empty()) return;
  invalidationSent = true;
  std::shared_ptr<URLSessionDelegate> d;
  {
    std::lock_guard<std::mutex> lock(mutex);
    d = std::move(delegate);
    delegate = nullptr;
  }
  auto session = self.lock();
  // Posted after every completion of this session, so it is the delegate's last call; the
  // delegate is let go once it has run.
  queue->async([session, d]() mutable {
    if (d && session) d->URLSessionDidBecomeInvalidWithError(*session, std::nullopt);
    d.reset();
  });
}

void URLSession::Impl::run() {
  for (;;) {
    std::deque<std::function<void()>> pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.swap(commands);
      if (shutdown && pending.empty()) break;
    }
    for (auto& command : pending) command();

    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      auto task = it->second;
      CURLcode code = msg->data.result;
      OptionalError error;
      if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && TA::impl(*task).cutShort)) {
        error = transferError(code, TA::impl(*task), task->originalRequest().url());
      }
      finish(task, error);
    }
    if (running.empty() && keepAlive) {
      // The tasks no longer hold the session; it may go away now (even from this thread).
      auto last = std::move(keepAlive);
      keepAlive = nullptr;
      last.reset();
      continue;
    }
    // What this pass received goes to disk now; bytes held back from a report go out when their
    // time comes, even if the transfer stalls.
    std::vector<std::shared_ptr<URLSessionTask>> unwritable;
    int waitMs = 500;
    for (auto& [easy, task] : running) {
      URLSessionTask::Impl& t = TA::impl(*task);
      if (t.kind != URLSessionTask::Impl::Kind::Download) continue;
      if (!writeUnwritten(t)) {
        unwritable.push_back(task);
        continue;
      }
      int due = reportProgress(task, false);
      if (due >= 0) waitMs = std::min(waitMs, due);
    }
    for (auto& task : unwritable) {
      finish(task, writeError(TA::impl(*task).writeErrno, task->originalRequest().url()));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  // Shutting down with tasks still registered (the session went away while they ran).
  for (auto& [easy, task] : running) {
    curl_multi_remove_handle(multi, easy);
    void* ctx = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &ctx);
    curl_easy_cleanup(easy);
    delete static_cast<WriteContext*>(ctx);
    TA::impl(*task).easy = nullptr;
  }
  running.clear();
}

// ---------------------------------------------------------------------------------------------

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  return {};
}

URLSessionTask::URLSessionTask(std::weak_ptr<URLSession> session, URLRequest request,
                               uint64_t identifier)
    : session_(std::move(session)),
      request_(std::move(request)),
      identifier_(identifier),
      impl_(std::make_unique<Impl>()) {}

URLSessionTask::~URLSessionTask() {
  if (impl_) {
    if (impl_->headerList) curl_slist_free_all(impl_->headerList);
    if (impl_->fd >= 0) {
      close(impl_->fd);
      if (!impl_->tempPath.empty()) unlink(impl_->tempPath.c_str());
    }
  }
}

void URLSessionTask::resume() {
  auto session = session_.lock();
  if (!session) return;
  auto self = shared_from_this();
  auto impl = session->impl_;
  // The command holds the session until the worker has taken the task on (and with it the
  // session), so a session its caller let go of right after resume() still runs the task.
  impl->post([impl, self, session] { impl->start(self); });
}

void URLSessionTask::cancel() {
  auto session = session_.lock();
  if (!session) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state == URLSessionTaskState::Completed) return;
  }
  auto self = shared_from_this();
  auto impl = session->impl_;
  impl->post([impl, self, session] { impl->cancel(self); });
}

int64_t URLSessionTask::countOfBytesReceived() const {
  return impl_->bytesReceived.load();
}
int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
  return impl_->bytesExpected.load();
}

URLSessionTaskState URLSessionTask::state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state;
}

URLResponsePtr URLSessionTask::response() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->response;
}

OptionalError URLSessionTask::error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

URLSession::URLSession(const URLSessionConfiguration& config,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<DispatchQueue> delegateQueue)
    : config_(config),
      delegateQueue_(delegateQueue ? std::move(delegateQueue)
                                   : DispatchQueue::serial("URLSession delegate queue")),
      impl_(std::make_shared<Impl>()) {
  ensureCurl();
  impl_->config = config_;
  impl_->queue = delegateQueue_;
  impl_->delegate = std::move(delegate);
  impl_->agent = userAgent();
  impl_->multi = curl_multi_init();
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& config) {
  return sessionWithConfiguration(config, nullptr, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& config, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<DispatchQueue> delegateQueue) {
  std::shared_ptr<URLSession> session(
      new URLSession(config, std::move(delegate), std::move(delegateQueue)));
  auto impl = session->impl_;
  impl->self = session;
  impl->worker = std::thread([impl] { impl->run(); });
  impl->workerId = impl->worker.get_id();
  return session;
}

URLSession::~URLSession() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->shutdown = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (std::this_thread::get_id() == impl_->worker.get_id()) {
    impl_->worker.detach();  // the worker itself let go of the last reference; it ends by itself
  } else if (impl_->worker.joinable()) {
    impl_->worker.join();
  }
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  return impl_->currentDelegate();
}

template <typename T>
static std::shared_ptr<T> makeTask(URLSession::Impl& impl, std::weak_ptr<URLSession> session,
                                   const URLRequest& request) {
  uint64_t id;
  bool invalid;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    id = impl.nextIdentifier++;
    invalid = impl.invalidated;
  }
  auto task = TA::create<T>(std::move(session), request, id);
  if (invalid) {
    TA::impl(*task).presetError =
        urlError(URLErrorCancelled, "the session has been invalidated", request.url());
  }
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataTaskCompletion completion) {
  auto task = makeTask<URLSessionDataTask>(*impl_, weak_from_this(), request);
  TA::impl(*task).kind = URLSessionTask::Impl::Kind::Data;
  TA::impl(*task).completion = std::move(completion);
  std::weak_ptr<URLSessionTask> weak = task;
  auto impl = impl_;
  impl->post([impl, weak] { impl->remember(weak); });
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url,
                                                                DataTaskCompletion completion) {
  return dataTaskWithRequest(URLRequest(url), std::move(completion));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request) {
  return dataTaskWithRequest(request, nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(
    const URLRequest& request) {
  auto task = makeTask<URLSessionDownloadTask>(*impl_, weak_from_this(), request);
  TA::impl(*task).kind = URLSessionTask::Impl::Kind::Download;
  std::weak_ptr<URLSessionTask> weak = task;
  auto impl = impl_;
  impl->post([impl, weak] { impl->remember(weak); });
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const URL& url) {
  return downloadTaskWithRequest(URLRequest(url));
}

// Marks the session invalidated; false when it already was (invalidation happens once).
bool URLSession::markInvalidated() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->invalidated) return false;
  impl_->invalidated = true;
  return true;
}

void URLSession::invalidateAndCancel() {
  if (!markInvalidated()) return;
  auto impl = impl_;
  impl->post([impl] {
    impl->invalidateWhenIdle = true;
    impl->cancelAll();
    impl->invalidateNowIfIdle();
  });
}

void URLSession::finishTasksAndInvalidate() {
  if (!markInvalidated()) return;
  auto impl = impl_;
  impl->post([impl] {
    impl->invalidateWhenIdle = true;
    impl->invalidateNowIfIdle();
  });
}

// ---------------------------------------------------------------------------------------------

namespace {

struct CollectedBody {
  Bytes bytes;
  URLSessionTask::Impl* state;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<CollectedBody*>(user);
  size_t length = size * count;
  int64_t keep = body->state->keepBody;
  if (keep > 0 && int64_t(body->bytes.size() + length) > keep) {
    body->bytes.insert(body->bytes.end(), data, data + size_t(keep - int64_t(body->bytes.size())));
    body->state->cutShort = true;
    return 0;
  }
  int64_t limit = body->state->maxData;
  if (limit > 0 && int64_t(body->bytes.size() + length) > limit) {
    body->state->tooLarge = true;
    return 0;
  }
  body->bytes.insert(body->bytes.end(), data, data + length);
  return length;
}

}  // namespace

std::optional<Bytes> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                           URLResponsePtr* response,
                                                           OptionalError* error,
                                                           const URLSessionConfiguration& config) {
  ensureCurl();
  if (response) *response = nullptr;
  if (error) *error = std::nullopt;
  if (request.url().scheme() != "https") {
    if (error) *error = insecureAddressError(request.url());
    return std::nullopt;
  }
  CURL* easy = curl_easy_init();
  if (!easy) {
    if (error) *error = urlError(URLErrorUnknown, "cannot create a transfer", request.url());
    return std::nullopt;
  }
  URLSessionTask::Impl state;
  state.easy = easy;
  curl_slist* list = nullptr;
  configureEasy(easy, request, config, &state, &list, state.errorBuffer, userAgent(), true);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  CollectedBody body{{}, &state};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(easy);
  std::optional<Bytes> result;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && state.cutShort)) {
    if (response) *response = makeResponse(state, request.url());
    result = std::move(body.bytes);
  } else if (error) {
    *error = transferError(code, state, request.url());
  }
  state.easy = nullptr;
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  return result;
}

}  // namespace fnd
