// How the package installer speaks: a failure is one line of reason (thrown as Failure and printed
// last on standard error), names from a package are shown safely in it, and the log lines that
// -verbose and -dumplog ask for.
#pragma once

#include <cstdint>
#include <string>

namespace pkg {

struct Failure {
  std::string message;
};

// Ends the install with this reason.
[[noreturn]] void fail(const std::string& message);

// A name from the package as it may appear in a one-line reason: control characters escaped,
// long names shortened.
std::string shown(const std::string& name, size_t limit = 160);

// "<what> <path>: <the text of errno>".
std::string errnoText(const std::string& what, const std::string& path);

// Bytes as whole megabytes, rounded up ("3 MB").
std::string megabytes(uint64_t bytes);

// -verbose logs every entry unpacked; either flag logs the steps of the install.
void setLogging(bool verbose, bool dumpLog);
bool verboseLogging();
void logLine(const std::string& text);

}  // namespace pkg
