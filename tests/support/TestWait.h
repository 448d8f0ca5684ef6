// Waiting in tests: poll for the condition with a generous deadline instead of sleeping for a
// fixed time, so that a loaded machine makes a test slower rather than failing it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace testwait {

// Long enough for any machine that is merely busy; reached only when the condition never holds.
constexpr std::chrono::milliseconds kDeadline{30000};

// Polls `condition` until it holds or `deadline` passes; returns its last value.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds deadline = kDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    struct timespec ts = {0, 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The kernel's scheduling state of a thread of this process ('R' running, 'S' sleeping in a
// wait, 't' stopped by a tracer, ...), or 0 when there is no such thread.
inline char threadState(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char buffer[512];
  size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  buffer[n] = 0;
  // "tid (comm) S ...": the name may hold spaces and parentheses, so look after the last ')'.
  std::string text(buffer);
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Waits until the thread sleeps in the kernel: blocked in a wait, not just about to enter one.
inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds deadline = kDeadline) {
  return waitFor([tid] { return threadState(tid) == 'S'; }, deadline);
}

}  // namespace testwait
