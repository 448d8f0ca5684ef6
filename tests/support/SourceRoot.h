// Where the repository is, for tests that run its scripts and tools: as the build gives it
// (QUAVE_SOURCE_ROOT, defined for every target under tests/), never from __FILE__, which a
// compiler cache may have rewritten to a relative path.
#pragma once

#include <string>

#ifndef QUAVE_SOURCE_ROOT
#error "QUAVE_SOURCE_ROOT is defined by tests/CMakeLists.txt for every target under tests/"
#endif

namespace testsupport {

// The repository root.
inline std::string sourceRoot() {
  return QUAVE_SOURCE_ROOT;
}

// The repository's tools/ folder: the local servers and the certificate maker.
inline std::string toolsDir() {
  return sourceRoot() + "/tools";
}

}  // namespace testsupport
