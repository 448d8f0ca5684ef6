// Real crashes in a child process (crash_helper) and a check of what reached the event callback,
// of the order of the handlers, and of how the child died.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

using Outcome = testsupport::ChildOutcome;

// Passes the monitor selection and the scenario as crash_helper's two arguments, with 30 as
// runChild's third argument. A child that does not end shows up as outcome.hung, which most tests
// check before reading the output.
Outcome runHelper(const std::string& monitors, const std::string& scenario) {
  return testsupport::runChild(CRASH_HELPER_PATH, {monitors, scenario}, 30);
}

// The value of key in the first line that starts with prefix ("" when absent); texts are quoted.
std::string field(const std::string& output, const std::string& prefix, const std::string& key) {
  // Group 3 is a quoted text without its quotes, and group 4 is a bare token up to the next space
  // or newline. The lazy skip stays on one line, so the key must appear on the first line that
  // begins with prefix. For example, thread="FRCrash Exception Handler (Primary)" yields the whole
  // name, where the bare-token branch would stop at "FRCrash".
  std::smatch m;
  std::regex re("(^|\\n)" + prefix + "[^\\n]*? " + key + "=(\"([^\"\\n]*)\"|([^ \\n]*))");
  if (!std::regex_search(output, m, re)) return "";
  return m[3].matched ? m[3].str() : m[4].str();
}

// Counts only lines preceded by a newline, so a match at the very start of output is not counted.
// The trailing space keeps a line such as "events ..." from counting as "event". pos++ moves past
// the match just found, so the search does not find it again.
int count(const std::string& output, const std::string& prefix) {
  int n = 0;
  for (size_t pos = 0; (pos = output.find("\n" + prefix + " ", pos)) != std::string::npos; pos++)
    n++;
  return n;
}

// An empty code or a sigcode of -1 turns off that one check, for faults whose code is not fixed.
struct FaultCase {
  const char* scenario;
  int signal;        // the signal the process dies of
  int machType;      // the exception the port monitor sees
  const char* code;  // its first code, "" when any
  int sigcode;       // the signal's code, -1 when any
};

// Hardware faults with both monitors: the exception-port monitor has them first, on its handler
// thread, with the exception's type and codes and the signal they stand for.
class HardwareFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HardwareFault, ExceptionPortMonitorCatchesItFirstThenThePreviousHandler) {
  const FaultCase& c = GetParam();
  Outcome o = runHelper("both", c.scenario);
  ASSERT_FALSE(o.hung) << o.output;
  EXPECT_EQ(o.termSignal, c.signal) << o.output;
  // The "ready" line is printed before the fault, and with "both" it must show this active set, so
  // a monitor that failed to install fails here.
  EXPECT_EQ(field(o.output, "ready", "active"), "3") << o.output;
  // Two monitors are installed but only one report is allowed: the signal monitor must not report
  // the same fault again.
  ASSERT_EQ(count(o.output, "event"), 1) << o.output;
  EXPECT_EQ(field(o.output, "event", "type"), "1") << o.output;
  EXPECT_EQ(field(o.output, "event", "mach.type"), std::to_string(c.machType)) << o.output;
  if (*c.code != '\0') {
    EXPECT_EQ(field(o.output, "event", "mach.code"), c.code) << o.output;
  }
  // The port monitor reports from its own handler thread, so the report names that thread and
  // crashedThreadIsCaller is 0. It also runs with asyncsafe 1 and full registers.
  EXPECT_EQ(field(o.output, "event", "thread"), "FRCrash Exception Handler (Primary)");
  EXPECT_EQ(field(o.output, "event", "crashedThreadIsCaller"), "0");
  EXPECT_EQ(field(o.output, "event", "asyncsafe"), "1");
  EXPECT_EQ(field(o.output, "event", "registers"), "1");
  EXPECT_TRUE(std::regex_search(field(o.output, "event", "eventID"),
                                std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                           "[0-9A-F]{12}$")))
      << o.output;
  // The signal named is the one the kernel delivered, whatever the exception's codes would map
  // to (a protection failure is SIGSEGV here, not SIGBUS), with its code.
  EXPECT_EQ(field(o.output, "event", "signum"), std::to_string(c.signal)) << o.output;
  if (c.sigcode >= 0) {
    EXPECT_EQ(field(o.output, "event", "sigcode"), std::to_string(c.sigcode)) << o.output;
  }
  // The process's own handler saw the fault afterwards, with every monitor uninstalled.
  EXPECT_EQ(field(o.output, "previous", "sig"), std::to_string(c.signal)) << o.output;
  // By the time the process's own handler runs, the active set must be 0, so no monitor can
  // intercept the re-raised signal.
  EXPECT_EQ(field(o.output, "previous", "active"), "0") << o.output;
}

// Each instance is named after its scenario by the last argument, so scenarios must be unique and
// valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Faults, HardwareFault,
                         ::testing::Values(FaultCase{"null", SIGSEGV, 1, "1", SEGV_MAPERR},
                                           FaultCase{"readonly", SIGSEGV, 1, "2", SEGV_ACCERR},
                                           FaultCase{"readonlythread", SIGSEGV, 1, "2",
                                                     SEGV_ACCERR},
                                           FaultCase{"bus", SIGBUS, 1, "", BUS_ADRERR},
                                           FaultCase{"illegal", SIGILL, 2, "", ILL_ILLOPN},
                                           FaultCase{"divzero", SIGFPE, 3, "1", FPE_INTDIV},
                                           FaultCase{"trap", SIGTRAP, 6, "", -1},
                                           FaultCase{"recursion", SIGSEGV, 1, "", -1},
                                           FaultCase{"recursionthread", SIGSEGV, 1, "", -1}),
                         [](const auto& info) { return std::string(info.param.scenario); });

// Carries no Mach fields, because with "signal" alone no exception port is involved.
struct SignalCase {
  const char* scenario;
  int signal;
};

// With only the signal monitor, it catches the same faults itself, on the faulting thread.
class SignalOnly : public ::testing::TestWithParam<SignalCase> {};

// Unlike the port monitor, the signal monitor reports type 2 on the faulting thread itself, so
// crashedThreadIsCaller is 1 and asyncsafe is 0.
TEST_P(SignalOnly, SignalMonitorCatchesItAndThePreviousHandlerStillSeesIt) {
  const SignalCase& c = GetParam();
  Outcome o = runHelper("signal", c.scenario);
  ASSERT_FALSE(o.hung) << o.output;
  EXPECT_EQ(o.termSignal, c.signal) << o.output;
  ASSERT_EQ(count(o.output, "event"), 1) << o.output;
  EXPECT_EQ(field(o.output, "event", "type"), "2") << o.output;
  EXPECT_EQ(field(o.output, "event", "signum"), std::to_string(c.signal));
  EXPECT_EQ(field(o.output, "event", "crashedThreadIsCaller"), "1");
  EXPECT_EQ(field(o.output, "event", "asyncsafe"), "0");
  EXPECT_EQ(field(o.output, "previous", "sig"), std::to_string(c.signal)) << o.output;
  EXPECT_EQ(field(o.output, "previous", "active"), "0");
}

// This list also includes "abort", which the hardware list leaves out because an abort is a signal
// and not a hardware fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, SignalOnly,
    ::testing::Values(SignalCase{"null", SIGSEGV}, SignalCase{"readonly", SIGSEGV},
                      SignalCase{"readonlythread", SIGSEGV}, SignalCase{"recursionthread", SIGSEGV},
                      SignalCase{"bus", SIGBUS}, SignalCase{"illegal", SIGILL},
                      SignalCase{"divzero", SIGFPE}, SignalCase{"trap", SIGTRAP},
                      SignalCase{"abort", SIGABRT}, SignalCase{"recursion", SIGSEGV}),
    [](const auto& info) { return std::string(info.param.scenario); });

// Even with both monitors installed, an abort is reported by the signal monitor (type 2), and its
// event still carries a Mach type.
TEST(MonitorCrash, AbortGoesToTheSignalMonitorWithItsMachTypeFilledIn) {
  Outcome o = runHelper("both", "abort");
  EXPECT_EQ(o.termSignal, SIGABRT) << o.output;
  ASSERT_EQ(count(o.output, "event"), 1) << o.output;
  EXPECT_EQ(field(o.output, "event", "type"), "2");
  EXPECT_EQ(field(o.output, "event", "mach.type"), "10");  // EXC_CRASH
  EXPECT_EQ(field(o.output, "previous", "sig"), std::to_string(SIGABRT));
}

// The helper's callback faults while reporting. That second fault must be reported as event 2 with
// recrash=1 and logged. It must then leave every monitor uninstalled, so the process still dies of
// SIGSEGV.
TEST(MonitorCrash, AFaultInTheCallbackIsARecrashAndLeavesTheMonitorsUninstalled) {
  for (const char* monitors : {"both", "signal"}) {
    Outcome o = runHelper(monitors, "callbackfault");
    ASSERT_FALSE(o.hung) << o.output;
    EXPECT_EQ(o.termSignal, SIGSEGV) << monitors << o.output;
    ASSERT_EQ(count(o.output, "event"), 2) << monitors << o.output;
    EXPECT_NE(o.output.find("Detected crash in the crash reporter. Uninstalling FRCrash."),
              std::string::npos)
        << o.output;
    std::smatch m;
    // Requires recrash=1 on the same line as "event n=2", not anywhere in the output.
    ASSERT_TRUE(std::regex_search(o.output, m, std::regex("event n=2 [^\\n]* recrash=1")))
        << o.output;
    EXPECT_EQ(field(o.output, "previous", "active"), "0") << o.output;
  }
}

// Frames are printed one per line, and the pattern demands these four lines next to each other,
// innermost call first. A missing or extra frame in between fails the match.
TEST(MonitorCrash, TheBacktraceNamesTheCallChainInOrder) {
  for (const char* monitors : {"both", "signal"}) {
    Outcome o = runHelper(monitors, "backtrace");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(o.output, m,
                                  std::regex("frame symbol=\"crash_level_three\"\\n"
                                             "frame symbol=\"crash_level_two\"\\n"
                                             "frame symbol=\"crash_level_one\"\\n"
                                             "frame symbol=\"main\"\\n")))
        << monitors << "\n"
        << o.output;
  }
}

// The listing is cut to 100 threads. The log's count is matched as any value from 120 to 199,
// because the helper's other threads add to the 120.
TEST(MonitorCrash, OnlyAHundredOfManyThreadsAreListedAndTheLogSaysSo) {
  Outcome o = runHelper("both", "threads120");
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  EXPECT_EQ(field(o.output, "event", "threads"), "100") << o.output;
  EXPECT_TRUE(std::regex_search(
      o.output, std::regex("Thread count 1[2-9][0-9] is higher than maximum of 100")))
      << o.output;
}

// Here "total" must count every thread, at least 1101, even though only 100 are listed. Prefixing
// "0" turns an absent field ("") into 0, so std::stoi fails the check instead of throwing.
TEST(MonitorCrashManyThreads, MoreThreadsThanCanBeStoppedAreCountedAndTheLogSaysSo) {
  Outcome o = runHelper("signal", "threads1100");
  ASSERT_FALSE(o.hung) << o.output;
  EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
  EXPECT_EQ(field(o.output, "event", "threads"), "100") << o.output;
  EXPECT_GE(std::stoi("0" + field(o.output, "event", "total")), 1101) << o.output;
  EXPECT_TRUE(std::regex_search(
      o.output, std::regex("Thread count 11[0-9][0-9] is higher than the 1024 threads that can be "
                           "stopped: [0-9]+ keep running")))
      << o.output;
}

// The lines that start with prefix, each as its own text.
std::vector<std::string> lines(const std::string& output, const std::string& prefix) {
  // Each returned line keeps its leading newline. For the last line without a trailing newline,
  // end is npos: substr takes the rest of the output, and the next find from npos returns npos,
  // which ends the loop.
  std::vector<std::string> found;
  size_t pos = 0;
  while ((pos = output.find("\n" + prefix + " ", pos)) != std::string::npos) {
    size_t end = output.find('\n', pos + 1);
    found.push_back(output.substr(pos, end - pos));
    pos = end;
  }
  return found;
}

// The blocked scenario leaves one thread that can only be partly read and one that cannot be read
// at all. Under both selections, exactly five threads must be listed and no handler thread may
// appear.
TEST(MonitorCrash, ThreadsThatCannotBeStoppedHaveNoRegistersAndHandlerThreadsAreNotListed) {
  for (const char* monitors : {"both", "signal"}) {
    Outcome o = runHelper(monitors, "blocked");
    ASSERT_FALSE(o.hung) << o.output;
    EXPECT_EQ(o.termSignal, SIGSEGV) << o.output;
    // The sleeper's own stack bounds, printed by the helper, give a range that its reported rsp
    // must fall inside, in [low, high).
    unsigned long long low = std::stoull("0" + field(o.output, "sleeper", "low"));
    unsigned long long high = std::stoull("0" + field(o.output, "sleeper", "high"));
    std::vector<std::string> listed = lines(o.output, "listed");
    ASSERT_EQ(listed.size(), 5u) << monitors << o.output;  // main, 2 blocked, 2 idle
    int sleepers = 0, spinners = 0, stopped = 0;
    for (const std::string& line : listed) {
      // The prefix starts with "\n" because each line from lines() does. The regex's ^ then
      // matches at position 0, and the newline inside the prefix matches the line's first
      // character.
      std::string name = field(line, "\nlisted", "name");
      std::string registers = field(line, "\nlisted", "registers");
      std::string partial = field(line, "\nlisted", "partial");
      unsigned long long rsp = std::stoull(field(line, "\nlisted", "rsp"));
      unsigned long long rip = std::stoull(field(line, "\nlisted", "rip"));
      EXPECT_EQ(name.find("Exception Handler"), std::string::npos) << line;
      if (name == "blocked sleeper") {
        // Blocked in a system call: its stack pointer and instruction address, nothing else.
        sleepers++;
        EXPECT_EQ(registers, "0") << line;
        EXPECT_EQ(partial, "1") << line;
        EXPECT_GE(rsp, low) << line;
        EXPECT_LT(rsp, high) << line;
        EXPECT_NE(rip, 0u) << line;
      } else if (name == "blocked spinner") {
        spinners++;
        EXPECT_EQ(registers, "0") << line;
        EXPECT_EQ(partial, "0") << line;
        EXPECT_EQ(rip, 0u) << line;
      } else if (field(line, "\nlisted", "crashed") == "0") {
        stopped++;
        EXPECT_EQ(registers, "1") << line;
      }
    }
    EXPECT_EQ(sleepers, 1) << monitors << o.output;
    EXPECT_EQ(spinners, 1) << monitors << o.output;
    EXPECT_EQ(stopped, 2) << monitors << o.output;
    // The two failed stops are logged; nothing about registers that could not be read, and no
    // resume of a thread that was never stopped.
    EXPECT_EQ(o.output.find("thread_get_state"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("thread_resume"), std::string::npos) << o.output;
  }
}

// The helper's worker must not advance while the callback runs; a nonzero count means a thread was
// left running.
TEST(MonitorCrash, OtherThreadsAreStoppedWhileTheCallbackRuns) {
  for (const char* monitors : {"both", "signal"}) {
    Outcome o = runHelper(monitors, "stopped");
    EXPECT_EQ(field(o.output, "worker", "advanced"), "0") << monitors << o.output;
  }
}

// Other threads are busy allocating memory, yet the crash must still end by SIGSEGV with one
// report and no hang.
TEST(MonitorCrash, ThreadsBusyAllocatingDoNotHangTheCrash) {
  for (const char* monitors : {"both", "signal"}) {
    Outcome o = runHelper(monitors, "mallocbusy");
    EXPECT_FALSE(o.hung) << monitors << o.output;
    EXPECT_EQ(o.termSignal, SIGSEGV) << monitors << o.output;
    EXPECT_EQ(count(o.output, "event"), 1) << monitors << o.output;
  }
}

TEST(MonitorCrash, ThreadsCrashingAtTheSameMomentGiveOneReportAndNoHang) {
  // Each crashing thread would stop the others; only the first to take the environment reports.
  for (const char* monitors : {"both", "signal"}) {
    // Five runs per selection give the race more chances to show. Each run must end by SIGSEGV
    // with one event and recrash=0, so a second crashing thread is neither reported nor taken for
    // a recrash.
    for (int round = 0; round < 5; round++) {
      Outcome o = runHelper(monitors, "concurrent");
      ASSERT_FALSE(o.hung) << monitors << o.output;
      EXPECT_EQ(o.termSignal, SIGSEGV) << monitors << o.output;
      EXPECT_EQ(count(o.output, "event"), 1) << monitors << o.output;
      EXPECT_EQ(field(o.output, "event", "recrash"), "0") << monitors << o.output;
    }
  }
}

}  // namespace
