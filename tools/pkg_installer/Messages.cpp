/*
 * Keeps the two logging flags in file-local state that setLogging sets and logLine reads, and
 * builds one-line failure reasons: fail throws them as Failure, and shown makes package names
 * printable.
 */
#include "tools/pkg_installer/Messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pkg {

namespace {
bool gVerbose = false;
bool gDumpLog = false;
}  // namespace

void setLogging(bool verbose, bool dumpLog) {
  gVerbose = verbose;
  gDumpLog = dumpLog;
}

bool verboseLogging() {
  return gVerbose;
}

void logLine(const std::string& text) {
  if (gDumpLog || gVerbose) fprintf(stderr, "installer: %s\n", text.c_str());
}

[[noreturn]] void fail(const std::string& message) {
  throw Failure{message};
}

std::string shown(const std::string& name, size_t limit) {
  std::string out;
  for (unsigned char c : name) {
    // The limit counts output bytes, so each escaped byte uses four, and "..." is added only when
    // input remains: 200 printable bytes give 160 plus "...", exactly 160 give none.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + shown(path) + ": " + strerror(errno);
}

std::string megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace pkg
