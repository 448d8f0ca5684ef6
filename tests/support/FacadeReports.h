// Stored reports of real crashes for the tests of what reads them: the facade's helper program
// (tests/FRCrash/Recording/Facade/facade_helper.cpp, FACADE_HELPER_PATH in the programs that use
// it) crashes once per entry under a private cache folder, and a last run reads the reports back
// through the facade, in store order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace testsupport {

// Each crash is {kind, tag} as facade_helper's "crash" command takes them ("segv", "one").
// Returns the "reports" array it read; the test has failed when the read did not succeed.
inline fnd::Value crashAndReadReports(const std::string& helper, const std::string& cacheDir,
                                      const std::vector<std::vector<std::string>>& crashes) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {cacheDir, "10"});
    return runChild(helper, args);
  };
  for (const std::vector<std::string>& crash : crashes) {
    std::vector<std::string> args = {"crash"};
    args.insert(args.end(), crash.begin(), crash.end());
    run(args);
  }
  std::string out = cacheDir + "/read.json";
  EXPECT_EQ(run({"read", out}).exitCode, 0);
  std::string text = readFile(out);
  return FRJSONCodec::decode(text.data(), text.size(), 0)["reports"];
}

}  // namespace testsupport
