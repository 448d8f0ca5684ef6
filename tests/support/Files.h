// Whole files for tests: read, written and looked for in one call.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents with `bytes` (the folder must exist).
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Whether anything (a link too, even a dangling one) has this name.
inline bool fileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace testsupport
