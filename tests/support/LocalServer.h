// One of the repository's local servers (tools/*.py) for a test: started with a port the kernel
// picks, which it writes to a port file, and ended with the test (--exit-with-parent), even when
// the test dies. Its own output is kept off the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/foundation/Task.h"
#include "tests/support/Files.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/TestWait.h"

namespace testsupport {

class LocalServer {
 public:
  LocalServer() = default;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() { stop(); }

  // Runs tools/<script> with `args`, "--port-file <portFile>" and "--exit-with-parent" under the
  // system's python3, and waits until it has written its port. False (and the test failed) when
  // it could not start or did not write the port in time.
  bool start(const std::string& script, const std::vector<std::string>& args,
             const std::string& portFile) {
    // Through a shell only to keep the server's "PORT" line off the test's output.
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" >/dev/null", "/usr/bin/python3",
                                        toolsDir() + "/" + script};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"--port-file", portFile, "--exit-with-parent"});
    server_.setLaunchPath("/bin/sh");
    server_.setArguments(command);
    if (server_.launch()) {
      ADD_FAILURE() << "could not start python3";
      return false;
    }
    started_ = true;
    testwait::waitFor(
        [&] {
          std::string text = readFile(portFile);
          if (!text.empty()) port_ = std::stoi(text);
          return port_ != 0 || !server_.isRunning();
        },
        std::chrono::seconds(60));
    if (port_ == 0) ADD_FAILURE() << "the local server " << script << " did not start";
    return port_ != 0;
  }

  // Ends the server and waits for it.
  void stop() {
    if (!started_) return;
    started_ = false;
    server_.terminate();
    server_.waitUntilExit();
  }

  // 0 until it has started.
  int port() const { return port_; }

 private:
  fnd::Task server_;
  bool started_ = false;
  int port_ = 0;
};

}  // namespace testsupport
