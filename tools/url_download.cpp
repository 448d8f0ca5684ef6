// Downloads one URL to a file with a URL session download task, the way the installer does, and
// prints what it measured: bytes, seconds, MB/s and the process's peak resident memory.
//
//   url_download [--ca CA.pem] URL OUTPUT
//
// Exit status 0 when the download finished with an HTTP status of 200-299, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/URLSession.h"

using namespace fnd;

namespace {

// Reads the VmHWM line of /proc/self/status, the kernel's peak resident set size in kB, and
// returns -1 if that line is absent; the offset 6 skips the "VmHWM:" label and strtol skips the
// spaces after it.
long peakResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The finish callback records the HTTP status and moves the temporary file, and the completion
// callback then publishes the overall result under the mutex and wakes wait().
class Downloader : public URLSessionDelegate {
 public:
  explicit Downloader(std::string output) : output_(std::move(output)) {}

  void URLSessionDownloadTaskDidFinishDownloadingToURL(URLSession&, URLSessionDownloadTask& task,
                                                       const URL& location) override {
    auto response = task.response();
    // With no response the status stays 0, which later fails the 200-299 check.
    status_ = response ? response->statusCode() : 0;
    FileManager::defaultManager().removeItemAtPath(output_);
    OptionalError error;
    if (!FileManager::defaultManager().moveItemAtPath(location.path(), output_, &error)) {
      fprintf(stderr, "url_download: %s\n", error->description().c_str());
      moved_ = false;
    }
  }
  void URLSessionTaskDidCompleteWithError(URLSession&, URLSessionTask& task,
                                          const OptionalError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) fprintf(stderr, "url_download: %s\n", error->description().c_str());
    bytes_ = task.countOfBytesReceived();
    // A 404 whose body downloads and moves without error still counts as failure here, because the
    // status is outside 200-299.
    ok_ = !error && moved_ && status_ >= 200 && status_ < 300;
    done_ = true;
    cv_.notify_all();
  }

  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers completion arriving before wait() is called, as well as spurious
    // wakeups.
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }
  int64_t bytes() const { return bytes_; }

 private:
  std::string output_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // moved_ starts true so that only a failed move clears it.
  bool done_ = false, ok_ = false, moved_ = true;
  int status_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  int i = 1;
  // --ca is recognized only as the first argument; i becomes the index of URL.
  if (argc > 2 && strcmp(argv[1], "--ca") == 0) {
    ca = argv[2];
    i = 3;
  }
  // Usage errors return 2, distinct from the 1 used for a failed download.
  if (argc - i != 2) {
    fprintf(stderr, "usage: url_download [--ca CA.pem] URL OUTPUT\n");
    return 2;
  }
  auto url = URL::URLWithString(argv[i]);
  if (!url) {
    fprintf(stderr, "url_download: not a URL: %s\n", argv[i]);
    return 2;
  }
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  config.setAdditionalCABundlePath(ca);
  auto delegate = std::make_shared<Downloader>(argv[i + 1]);
  auto session = URLSession::sessionWithConfiguration(config, delegate);
  // Timing starts before resume, so seconds include connection setup and the file move done in the
  // delegate.
  auto start = std::chrono::steady_clock::now();
  session->downloadTaskWithURL(*url)->resume();
  bool ok = delegate->wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  session->invalidateAndCancel();
  // MB/s uses decimal megabytes: 5,000,000 bytes in 2 seconds prints 2.5.
  printf("bytes %lld seconds %.3f MB/s %.1f peak_rss_kb %ld\n", (long long)delegate->bytes(),
         seconds, delegate->bytes() / 1e6 / seconds, peakResidentKB());
  return ok ? 0 : 1;
}
