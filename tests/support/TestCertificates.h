// Certificates made for one test run by tools/make_test_cert.sh: a throw-away certificate
// authority and a server certificate it signed for 127.0.0.1, ::1 and localhost.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/SourceRoot.h"

namespace testsupport {

class TestCertificates {
 public:
  // Makes them in `dir` (created as needed); on failure ok() is false and the test has failed
  // with what the script said.
  explicit TestCertificates(const std::string& dir) : dir_(dir) {
    ChildOutcome made = runChild("/bin/bash", {toolsDir() + "/make_test_cert.sh", dir});
    ok_ = made.status() == 0;
    if (!ok_) ADD_FAILURE() << "could not make the test certificate: " << made.output;
  }

  bool ok() const { return ok_; }
  // The authority to trust.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // What the server presents.
  std::string serverCertificate() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace testsupport
