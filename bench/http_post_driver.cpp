// Sends stored reports as a sink does: each report gzipped, wrapped in a multipart body and posted,
// all of them at once, with the answers awaited on the main thread's run loop. Prints the time of
// each round and the peak resident memory of the process. Driven by bench/http_post_bench.py.
//
//   http_post_driver CA_FILE URL ROUNDS REPORT_FILE...
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"
#include "FRCrash/Reporting/FRHTTPRequestSender.h"
#include "platform/foundation/Dispatch.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s CA_FILE URL ROUNDS REPORT_FILE...\n", argv[0]);
    return 2;
  }
  auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
  config.setAdditionalCABundlePath(argv[1]);
  FRHTTPRequestSender sender(config);
  auto url = fnd::URL::URLWithString(argv[2]);
  int rounds = atoi(argv[3]);
  std::vector<std::string> paths(argv + 4, argv + argc);
  size_t rawBytes = 0, sentBytes = 0;

  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    int answered = 0, failed = 0;
    sentBytes = rawBytes = 0;
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      fnd::Bytes report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      rawBytes += report.size();
      fnd::OptionalError error;
      auto gzipped = gzippedWithCompressionLevel(report, -1, &error);
      if (!gzipped) return 1;
      FRHTTPMultipartPostBody body;
      body.appendData(std::move(*gzipped), "reports", "application/x-gzip", "report.json.gz");
      fnd::URLRequest request(*url);
      request.setHTTPMethod("POST");
      request.setValue(body.contentType(), "Content-Type");
      fnd::Bytes data = body.data();
      sentBytes += data.size();
      request.setHTTPBody(std::move(data));
      sender.sendRequest(
          std::move(request), [&](fnd::URLResponsePtr, fnd::Bytes) { ++answered; },
          [&](fnd::URLResponsePtr, fnd::Bytes) { ++answered, ++failed; },
          [&](fnd::Error) { ++answered, ++failed; });
    }
    bool done = fnd::RunLoop::runUntil([&] { return answered == int(paths.size()); }, 120);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!done || failed) {
      fprintf(stderr, "round %d: %d answers, %d failed\n", round, answered, failed);
      return 1;
    }
    printf("round_ms %.2f\n", ms);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  printf("raw_bytes %zu\nsent_bytes %zu\npeak_rss_kb %ld\n", rawBytes, sentBytes, usage.ru_maxrss);
  return 0;
}
