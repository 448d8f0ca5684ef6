// Uncaught NSExceptions in a child program that records crashes through the facade
// (nsexception_helper), read back from the report store on its next launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

std::vector<std::string> printedAddresses(const std::string& output) {
  std::vector<std::string> found;
  std::regex re("address: (0x[0-9a-f]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), re);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

Value crashedThread(const Value& crash) {
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

std::string hex(int64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", (unsigned long long)value);
  return text;
}

class UncaughtNSException : public ::testing::TestWithParam<const char*> {};

TEST_P(UncaughtNSException, IsReportedWithNameReasonAndItsOwnReturnAddressesThenPassedOn) {
  testsupport::ScratchDir cache("nsexception");
  testsupport::ChildOutcome crashed =
      testsupport::runChild(NSEXCEPTION_HELPER_PATH, {cache.path(), "crash", GetParam()});
  SCOPED_TRACE(crashed.output);
  EXPECT_EQ(crashed.termSignal, SIGABRT);
  // The program's own handler, installed before the crash library's, was called after it.
  EXPECT_NE(crashed.output.find("previous: QuavePlaylistException"), std::string::npos);
  std::vector<std::string> addresses = printedAddresses(crashed.output);
  ASSERT_GT(addresses.size(), 3u);

  std::string out = cache.path() + "/read.json";
  ASSERT_EQ(testsupport::runChild(NSEXCEPTION_HELPER_PATH, {cache.path(), "read", out}).exitCode,
            0);
  std::string text = testsupport::readFile(out);
  Value reports = FRJSONCodec::decode(text.data(), text.size(), 0)["reports"];
  ASSERT_EQ(reports.count(), 1u) << text;  // one report: the C++ monitor left this one alone
  Value crash = reports.elements()[0]["crash"];
  Value error = crash["error"];
  EXPECT_EQ(error["type"].string(), "nsexception");
  EXPECT_EQ(error["nsexception"]["name"].string(), "QuavePlaylistException");
  EXPECT_EQ(error["reason"].string(), "the playlist at 0x10 has no entries");

  // The crashed thread's trace is the exception's own, address for address.
  Value frames = crashedThread(crash)["backtrace"]["contents"];
  ASSERT_EQ(frames.count(), addresses.size());
  std::vector<std::string> reported;
  for (const Value& frame : frames.elements()) {
    reported.push_back(hex(frame["instruction_addr"].integerValue()));
  }
  EXPECT_EQ(reported, addresses);
  // objrt_raise, then the function that raised.
  EXPECT_EQ(frames.elements()[1]["symbol_name"].string(), "nsx_raise");
}

INSTANTIATE_TEST_SUITE_P(Paths, UncaughtNSException,
                         ::testing::Values("handler", "terminate", "rethrow"));

}  // namespace
