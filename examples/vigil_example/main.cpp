// A plain program that embeds the crash library with the Vigil client: no run loop of its own.
//
//   vigil_example <dsn> [--ca <pem file>] [crash]
//
// Every start installs crash reporting for the DSN, which sends the reports that earlier runs
// left, and waits (at most 60 s) for that send before the program exits. With "crash", a worker
// thread then dereferences null while three others are busy; the next start delivers the report.
// --ca names extra CA certificates to trust (a local collector with a certificate of its own).
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Vigil/Vigil.h"

namespace {

std::atomic<bool> gStop{false};

}  // namespace

// Out of line and exported (the package links with --export-dynamic), so the report names them.
extern "C" {

int* volatile g_nowhere = nullptr;

__attribute__((noinline)) void vigil_example_fault(int value) {
  *g_nowhere = value;  // the faulting line
}

__attribute__((noinline)) void vigil_example_worker(void) {
  Vigil::logInfo("worker about to fault");
  vigil_example_fault(42);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vigil_example <dsn> [--ca <pem file>] [crash]\n");
    return 2;
  }
  bool crash = false;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      Vigil::setAdditionalCABundlePath(argv[++i]);
    } else if (strcmp(argv[i], "crash") == 0) {
      crash = true;
    }
  }

  // Sends the reports of earlier crashes in the background. Throws for a DSN that is no DSN.
  Vigil::installWithDsn(std::string(argv[1]));
  Vigil::setCrashTags(fnd::Value::dictionary({{"example", fnd::Value("vigil_example")}}));

  if (crash) {
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
      busy.emplace_back([] {
        while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    std::thread(vigil_example_worker).join();
    gStop = true;
    for (std::thread& t : busy) t.join();
  }

  // A command-line program waits for the send before it exits; a server would just go on.
  bool finished = Vigil::waitForPendingSends(60);
  printf("%s\n", finished ? "sending of stored reports finished"
                          : "still sending after 60 s; unsent reports stay for the next start");
  return finished ? 0 : 1;
}
