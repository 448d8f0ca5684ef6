// A local HTTPS server for tests: tools/https_server.py behind certificates made for this test
// run, serving a scratch folder on 127.0.0.1 and keeping every POST it receives.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/LocalServer.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestCertificates.h"

namespace testsupport {

class HttpsServer {
 public:
  // Starts the server; on failure port() is 0 and the reason is in the test log.
  HttpsServer() : dir_("https-test"), certificates_(dir_.file("certs")) {
    std::filesystem::create_directories(root());
    if (!certificates_.ok()) return;
    server_.start("https_server.py",
                  {"--dir", root(), "--cert", certificates_.serverCertificate(), "--key",
                   certificates_.serverKey(), "--posts", postsDir()},
                  dir_.file("port"));
  }

  int port() const { return server_.port(); }
  // The CA file that makes the server trusted.
  std::string caFile() const { return certificates_.caFile(); }
  // Where served files go.
  std::string root() const { return dir_.file("www"); }
  // Where every POST is kept as it arrived: <n>.body and <n>.json (path and headers), n from 1
  // (see tools/https_server.py).
  std::string postsDir() const { return dir_.file("posts"); }
  // `path` starts with "/".
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Serves `bytes` at `path` (relative to the root; its folders are made as needed).
  void serve(const std::string& path, const std::string& bytes) const {
    std::filesystem::path file = std::filesystem::path(root()) / path;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file.string(), bytes);
  }

 private:
  ScratchDir dir_;
  TestCertificates certificates_;
  LocalServer server_;
};

}  // namespace testsupport
