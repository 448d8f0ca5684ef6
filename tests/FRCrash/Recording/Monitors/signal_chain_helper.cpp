// A program with a signal handler of its own, installed before the crash library, that crashes
// with the library's signal monitor in place. The own handler prints what it was given, so that
// the test can tell the kernel's signal information and registers from those of a re-raise.
//
//   signal_chain_helper <cache dir> <fault|abort|blocked>
//
// fault:   a write through a null structure pointer (address 0x28) in chain_fault_here
// abort:   abort()
// blocked: a thread that blocks every signal (it cannot be stopped), then the same fault
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "platform/foundation/Bundle.h"

FND_DECLARE_MAIN_BUNDLE("SignalChain", "com.example.SignalChain", "signal_chain_helper", "1",
                        "1.0");

struct Record {
  int field;
};
Record* volatile g_nullRecord = nullptr;

extern "C" __attribute__((noinline)) void chain_fault_here(void) {
  g_nullRecord[10].field = 1;
}

namespace {

std::atomic<int> g_blockedStarted{0};

void printLine(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

// The program's own handler: it prints what it received, then lets the default action end the
// process (the fault recurs, or abort raises again).
void previousHandler(int sig, siginfo_t* info, void* userContext) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(userContext);
  char line[256];
  frfmt_format(line, sizeof(line), "previous sig=%d code=%d addr=%llu rip=%llu fn=%llu\n", sig,
               info->si_code, (unsigned long long)(uintptr_t)info->si_addr,
               (unsigned long long)uc->uc_mcontext.gregs[REG_RIP],
               (unsigned long long)(uintptr_t)&chain_fault_here);
  printLine(line);
  signal(sig, SIG_DFL);
}

void* blockedSleeper(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_blockedStarted = 1;
  for (;;) pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string scenario = argv[2];

  struct sigaction previous;
  memset(&previous, 0, sizeof(previous));
  previous.sa_sigaction = &previousHandler;
  previous.sa_flags = SA_SIGINFO;
  sigemptyset(&previous.sa_mask);
  sigaction(scenario == "abort" ? SIGABRT : SIGSEGV, &previous, nullptr);

  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;
  crash->setAddConsoleLogToReport(true);
  // The signal monitor alone: the exception-port monitor would take the fault first.
  crash->setMonitoring(FRCrashMonitorTypeSignal | FRCrashMonitorTypeSystem |
                       FRCrashMonitorTypeApplicationState);
  if (!crash->install()) return 4;

  if (scenario == "blocked") {
    pthread_t thread;
    pthread_create(&thread, nullptr, blockedSleeper, nullptr);
    const struct timespec pause = {0, 1000000};
    while (g_blockedStarted.load() == 0) nanosleep(&pause, nullptr);
  }
  printLine("crashing\n");
  if (scenario == "abort") {
    abort();
  }
  chain_fault_here();
  return 5;
}
