// The JSON encoder where it is meant to run: inside a crashed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FRCrash/Recording/Tools/FRDate.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "tests/support/ChildProcess.h"

namespace {

// A child faults for real, and its SIGSEGV handler writes a report with the encoder (embedding a
// file, as the report writer embeds earlier data) straight to a pipe.

int g_crashPipe = -1;
const char* g_crashEmbedPath = nullptr;

int writeToPipe(const char* data, int length, void*) {
  while (length > 0) {
    ssize_t n = write(g_crashPipe, data, size_t(length));
    if (n <= 0) return FRJSON_ERROR_CANNOT_ADD_DATA;
    data += n;
    length -= int(n);
  }
  return FRJSON_OK;
}

void onCrash(int signal, siginfo_t* info, void*) {
  FRJSONEncodeContext ctx;
  frjson_beginEncode(&ctx, true, writeToPipe, nullptr);
  frjson_beginObject(&ctx, nullptr);
  frjson_addIntegerElement(&ctx, "signal", signal);
  frjson_addIntegerElement(&ctx, "address", int64_t(reinterpret_cast<uintptr_t>(info->si_addr)));
  frjson_addStringElement(&ctx, "reason", "bad \"access\"", -1);
  char date[21];
  frdate_utcString(1462357230, date);
  frjson_addStringElement(&ctx, "time", date, -1);
  frjson_addJSONFromFile(&ctx, "user", g_crashEmbedPath, false);
  frjson_addBooleanElement(&ctx, "user_closed_by_writer", true);
  frjson_endEncode(&ctx);
  _exit(0);
}

TEST(FRJSONCrash, EncodesFromASignalHandlerAfterARealFault) {
  char path[] = "/tmp/frjson_crash_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char user[] = R"({"breadcrumbs":["start","download"],"count":2})";
  ASSERT_EQ(ssize_t(sizeof(user) - 1), write(fd, user, sizeof(user) - 1));
  close(fd);
  // The handler's report is all the child writes to standard output.
  testsupport::ChildOutcome child = testsupport::runInChild(
      [&] {
        g_crashPipe = STDOUT_FILENO;
        g_crashEmbedPath = path;
        struct sigaction sa = {};
        sa.sa_sigaction = onCrash;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
        _exit(3);
      },
      testsupport::capturing(testsupport::Capture::Output));
  const std::string& report = child.output;
  unlink(path);
  ASSERT_EQ(child.exitCode, 0) << child.termSignal;
  EXPECT_EQ(
      "{\n"
      "    \"signal\": 11,\n"
      "    \"address\": 16,\n"
      "    \"reason\": \"bad \\\"access\\\"\",\n"
      "    \"time\": \"2016-05-04T10:20:30Z\",\n"
      "    \"user\": {\n"
      "        \"breadcrumbs\": [\n"
      "            \"start\",\n"
      "            \"download\"\n"
      "        ],\n"
      "        \"count\": 2,\n"
      "        \"user_closed_by_writer\": true\n"
      "    }\n"
      "}",
      report);
}

}  // namespace
