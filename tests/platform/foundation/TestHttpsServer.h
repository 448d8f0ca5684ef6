// A local HTTPS server for tests: tools/https_server.py behind a certificate made for this test
// run by tools/make_test_cert.sh, serving a temporary directory on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestWait.h"

namespace testsupport {

// The repository root, as the build gives it.
inline std::string sourceRoot() { return QUAVE_SOURCE_ROOT; }

inline std::string makeTempDir(const std::string& prefix) {
  std::string pattern = fnd::NSTemporaryDirectory() + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HttpsServer {
 public:
  // Starts the server; on failure port() is 0 and the reason is in the test log.
  HttpsServer() {
    dir_ = makeTempDir("https-test");
    certs_ = dir_ + "/certs";
    root_ = dir_ + "/www";
    fnd::FileManager::defaultManager().createDirectoryAtPath(root_, true);
    fnd::Task make;
    make.setLaunchPath("/bin/bash");
    make.setArguments({sourceRoot() + "/tools/make_test_cert.sh", certs_});
    make.launch();
    make.waitUntilExit();
    if (make.terminationStatus() != 0) {
      ADD_FAILURE() << "could not make the test certificate";
      return;
    }
    std::string portFile = dir_ + "/port";
    // Through a shell only to keep the server's "PORT" line off the test's output; the server
    // ends with the test even when the test dies.
    server_.setLaunchPath("/bin/sh");
    server_.setArguments({"-c", "exec \"$0\" \"$@\" >/dev/null", "/usr/bin/python3",
                          sourceRoot() + "/tools/https_server.py", "--dir", root_, "--cert",
                          certs_ + "/server.pem", "--key", certs_ + "/server.key", "--port-file",
                          portFile, "--posts", dir_ + "/posts", "--exit-with-parent"});
    if (server_.launch()) {
      ADD_FAILURE() << "could not start python3";
      return;
    }
    testwait::waitFor([&] {
      std::string text = readFile(portFile);
      if (!text.empty()) port_ = std::stoi(text);
      return port_ != 0;
    });
    if (port_ == 0) ADD_FAILURE() << "the test HTTPS server did not start";
  }

  ~HttpsServer() {
    server_.terminate();
    server_.waitUntilExit();
    fnd::FileManager::defaultManager().removeItemAtPath(dir_);
  }

  int port() const { return port_; }
  // The CA file that makes the server trusted.
  std::string caFile() const { return certs_ + "/ca.pem"; }
  // Where served files go.
  const std::string& root() const { return root_; }
  // Where every POST is kept as it arrived: <n>.body and <n>.json (path and headers), n from 1
  // (see tools/https_server.py).
  std::string postsDir() const { return dir_ + "/posts"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string dir_, certs_, root_;
  fnd::Task server_;
  int port_ = 0;
};

}  // namespace testsupport
