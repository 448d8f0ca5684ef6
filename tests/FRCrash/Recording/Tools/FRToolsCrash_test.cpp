// The crash-time tools at work in a process that has really faulted: a child sets up the console
// log, crashes with a bad memory access, and its fault handler writes a report through the
// buffered writer and a log line through the plain logger before the process dies of the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace {

char g_reportPath[500];

void onFault(int signal, siginfo_t* info, void*) {
  char buffer[64];  // small, so the report needs many flushes and one direct write
  FRBufferedWriter writer;
  if (frfu_openBufferedWriter(&writer, g_reportPath, buffer, sizeof(buffer))) {
    frfu_writeBufferedWriter(&writer, "{\"crash\":{", 10);
    for (int i = 0; i < 50; i++) frfu_writeBufferedWriter(&writer, "\"k\":1,", 6);
    char big[200];
    memset(big, 'x', sizeof(big));
    frfu_writeBufferedWriter(&writer, big, sizeof(big));
    frfu_writeBufferedWriter(&writer, "}}", 2);
    frfu_closeBufferedWriter(&writer);
  }
  FRLOG_ERROR("Fault: signal %d at %p (%s)", signal, info->si_addr, "handled");
  // Let the process end the way it would have without us.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

}  // namespace

TEST(FRToolsCrash, HandlerWritesReportAndLogInAFaultingChild) {
  testsupport::ScratchDir dir;
  std::string logPath = dir.file("ConsoleLog.txt");
  std::string reportPath = dir.file("report.json");
  snprintf(g_reportPath, sizeof(g_reportPath), "%s", reportPath.c_str());

  // What the child prints is collected (and ignored): only the files count.
  testsupport::ChildOutcome child = testsupport::runInChild([&] {
    frlog_setLogFilename(logPath.c_str(), true);
    FRLOG_INFO("starting");
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
  });
  ASSERT_NE(child.termSignal, 0) << child.output;
  EXPECT_EQ(child.termSignal, SIGSEGV);

  std::string expectedReport = "{\"crash\":{";
  for (int i = 0; i < 50; i++) expectedReport += "\"k\":1,";
  expectedReport += std::string(200, 'x') + "}}";
  EXPECT_EQ(testsupport::readFile(reportPath), expectedReport);

  std::string log = testsupport::readFile(logPath);
  EXPECT_NE(log.find("INFO : FRToolsCrash_test.cpp ("), std::string::npos) << log;
  EXPECT_NE(log.find("): onFault: Fault: signal 11 at 0x10 (handled)\n"), std::string::npos) << log;
}
