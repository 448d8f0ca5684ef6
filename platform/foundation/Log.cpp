/*
 * Writes one line to standard error per call: local date and time with milliseconds, the process
 * name read once from /proc/self/comm, the process id and the kernel thread id, then the text.
 */
#include "platform/foundation/Log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

namespace fnd {

namespace {
std::string processName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "process" : name;
}
}  // namespace

void consoleLogText(std::string_view text) {
  static const std::string name = processName();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = format("%s.%03d %s[%d:%ld] ", stamp, static_cast<int>(tv.tv_usec / 1000), name,
                            static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  line.append(text);
  line += '\n';
  // One write, so that lines of different threads do not interleave.
  size_t done = 0;
  // Partial writes are continued; an error or a zero-byte write drops the rest of the line.
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace fnd
