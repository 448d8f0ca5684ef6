// Captures what the test process writes to one of its descriptors (standard output or error):
// while the guard lives, the descriptor goes to a temporary file.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDOUT_FILENO) : target_(fd) {
    fflush(nullptr);
    char name[] = "/tmp/test-capture-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd);
    dup2(fd_, fd);
  }
  ~OutputCapture() {
    restore();
    close(fd_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Gives the descriptor back early; text() still tells what was written until then.
  void restore() {
    if (saved_ >= 0) {
      fflush(nullptr);
      dup2(saved_, target_);
      close(saved_);
      saved_ = -1;
    }
  }

  // What was written so far.
  std::string text() const {
    fflush(nullptr);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
      at += n;
    }
    return out;
  }

 private:
  int target_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
