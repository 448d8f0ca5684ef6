// The crash core's event handler and the report paths it takes: no report may end up at the path
// of another one, whether two reports are written at once or the handler crashes.
#include "FRCrash/Recording/FRCrashCEventHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FRCrash/Recording/FRCrashReportStore.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

FRCrash_MonitorContext userEvent(const char* name, bool crashedDuringCrashHandling = false) {
  FRCrash_MonitorContext context;
  memset(&context, 0, sizeof(context));
  context.eventID = "7F1D2C3B-0000-4000-8000-000000000001";
  context.crashType = FRCrashMonitorTypeUserReported;
  context.crashReason = "reported";
  context.userException.name = name;
  context.crashedDuringCrashHandling = crashedDuringCrashHandling;
  return context;
}

std::vector<fs::path> reportFiles(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

Value readJSON(const fs::path& path) {
  std::string text = testsupport::readFile(path.string());
  return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
}

// Whether the thread is asleep in write(2) (system call 1 on x86-64), or at least asleep where
// the kernel does not say which call it is in.
bool blockedInWrite(pid_t tid) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::string syscallText = testsupport::readFile(base + "/syscall");
  if (!syscallText.empty() && syscallText != "running\n") return syscallText.rfind("1 ", 0) == 0;
  std::string stat = testsupport::readFile(base + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

bool waitUntilBlockedInWrite(const std::atomic<pid_t>& tid) {
  for (int waited = 0; waited < 20000; waited++) {
    if (tid.load() != 0 && blockedInWrite(tid.load())) return true;
    usleep(1000);
  }
  return false;
}

// Two reports written at once: after a stall of ten seconds the user-reported monitor lets the
// next report go ahead beside the one that stalls. Here the stall is standard output that nobody
// reads, which holds each report's first log line, and so each report between taking its path and
// opening its file. Each must still get a file of its own.
TEST(FRCrashEventHandler, TwoReportsWrittenAtOnceEachKeepTheirOwnPath) {
  testsupport::ScratchDir dir;
  std::string reports = dir.file("Reports");
  testsupport::ChildOutcome outcome = testsupport::runInChild([&] {
    frcrs_initialize("Stall", reports.c_str());
    int pipeFDs[2];
    if (pipe(pipeFDs) != 0) _exit(10);
    // Fill the pipe, so that the next write to standard output waits.
    fcntl(pipeFDs[1], F_SETFL, O_NONBLOCK);
    char filler[4096];
    memset(filler, 'x', sizeof(filler));
    while (write(pipeFDs[1], filler, sizeof(filler)) > 0) {
    }
    while (write(pipeFDs[1], filler, 1) > 0) {
    }
    fcntl(pipeFDs[1], F_SETFL, 0);
    int savedOutput = dup(STDOUT_FILENO);
    dup2(pipeFDs[1], STDOUT_FILENO);

    std::atomic<pid_t> tids[2] = {0, 0};
    auto report = [&](int i) {
      tids[i] = pid_t(syscall(SYS_gettid));
      FRCrash_MonitorContext context = userEvent(i == 0 ? "First" : "Second");
      frcrash_handleCrashEvent(&context);
    };
    std::thread first(report, 0);
    bool firstWaits = waitUntilBlockedInWrite(tids[0]);
    std::thread second(report, 1);
    bool secondWaits = waitUntilBlockedInWrite(tids[1]);
    std::atomic<bool> done{false};
    std::thread drain([&] {
      char buffer[4096];
      while (!done.load() && read(pipeFDs[0], buffer, sizeof(buffer)) > 0) {
      }
    });
    first.join();
    second.join();
    dup2(savedOutput, STDOUT_FILENO);
    done = true;
    close(pipeFDs[1]);
    drain.join();
    if (!firstWaits || !secondWaits) _exit(11);
    _exit(0);
  });
  ASSERT_FALSE(outcome.hung) << outcome.output;
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;

  std::vector<fs::path> files = reportFiles(reports);
  ASSERT_EQ(files.size(), 2u) << outcome.output;
  std::vector<std::string> names;
  for (const fs::path& file : files) {
    Value report = readJSON(file);
    ASSERT_TRUE(report.isDictionary()) << file;
    names.push_back(report["crash"]["error"]["user_reported"]["name"].string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
}

// A crash inside the handler before it has begun a report (or after it has finished one) has no
// partial report of its own to embed. Its recrash report must not take the place of the report
// written before it, here a non-fatal user report.
TEST(FRCrashEventHandler, ARecrashBeforeAReportIsBegunLeavesTheEarlierReportAlone) {
  testsupport::ScratchDir dir;
  std::string reports = dir.file("Reports");
  testsupport::ChildOutcome outcome = testsupport::runInChild([&] {
    frcrs_initialize("Recrash", reports.c_str());
    FRCrash_MonitorContext nonFatal = userEvent("NonFatal");
    frcrash_handleCrashEvent(&nonFatal);
    std::vector<fs::path> before = reportFiles(reports);
    if (before.size() != 1) _exit(10);
    FRCrash_MonitorContext recrash = userEvent("Recrash", true);
    frcrash_handleCrashEvent(&recrash);
    _exit(0);
  });
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;

  std::vector<fs::path> files = reportFiles(reports);
  ASSERT_EQ(files.size(), 2u) << outcome.output;
  Value earlier = readJSON(files[0]);
  EXPECT_EQ(earlier["report"]["type"].string(), "standard") << testsupport::readFile(files[0]);
  EXPECT_EQ(earlier["crash"]["error"]["user_reported"]["name"].string(), "NonFatal");
  EXPECT_FALSE(earlier.contains("recrash_report"));
  Value recrash = readJSON(files[1]);
  EXPECT_EQ(recrash["report"]["type"].string(), "minimal") << testsupport::readFile(files[1]);
  EXPECT_EQ(recrash["crash"]["error"]["user_reported"]["name"].string(), "Recrash");
  EXPECT_EQ(outcome.output.find("Could not rename"), std::string::npos) << outcome.output;
}

}  // namespace
