/*
 * Checks the crash monitors' fixed lookup tables and their process-wide registry without crashing
 * anything. The tables are tested in both directions: Mach exception plus code to signal, and
 * signal back to exception. The tests also cover signal and signal-code names, the list of fatal
 * signals, and the event ID format. The registry rules are tested: which monitors may still be
 * enabled after a fatal notice, and what a second notice means. Each registry case runs inside
 * EXPECT_EXIT, so its sticky state stays in that child.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachException.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"
#include "platform/mach/MachTypes.h"

// The signal depends on the code as well as the type: EXC_BAD_ACCESS gives two different signals,
// and EXC_SOFTWARE gives four. An EXC_SOFTWARE code not in the table, such as 0x20000, gives 0, as
// do exceptions that have no signal.
TEST(MonitorTables, ExceptionsMapToSignalsByTypeAndCode) {
  struct {
    int exception;
    int64_t code;
    int signal;
  } cases[] = {
      {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, SIGSEGV},
      {EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE, SIGBUS},
      {EXC_BAD_INSTRUCTION, 1, SIGILL},
      {EXC_ARITHMETIC, 1, SIGFPE},
      {EXC_SOFTWARE, 0x10000, SIGSYS},
      {EXC_SOFTWARE, 0x10001, SIGPIPE},
      {EXC_SOFTWARE, 0x10002, SIGABRT},
      {EXC_SOFTWARE, 0x10003, SIGKILL},
      {EXC_SOFTWARE, 0x20000, 0},
      {EXC_BREAKPOINT, 2, SIGTRAP},
      {EXC_EMULATION, 0, 0},  // no such signal on Linux
      {EXC_CRASH, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frmach_signalForMachException(c.exception, c.code), c.signal)
        << c.exception << "/" << c.code;
  }
}

// The reverse map is not one-to-one, since SIGBUS and SIGSEGV both give EXC_BAD_ACCESS. SIGKILL,
// SIGSYS and SIGPIPE give the same raw values that the forward table accepts as EXC_SOFTWARE
// codes. SIGTERM has no entry and gives 0.
TEST(MonitorTables, SignalsMapToExceptions) {
  struct {
    int signal;
    int exception;
  } cases[] = {{SIGILL, EXC_BAD_INSTRUCTION},
               {SIGTRAP, EXC_BREAKPOINT},
               {SIGABRT, EXC_CRASH},
               {SIGFPE, EXC_ARITHMETIC},
               {SIGKILL, 0x10003},
               {SIGBUS, EXC_BAD_ACCESS},
               {SIGSEGV, EXC_BAD_ACCESS},
               {SIGSYS, 0x10000},
               {SIGPIPE, 0x10001},
               {SIGTERM, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(frmach_machExceptionForSignal(c.signal), c.exception) << c.signal;
  }
}

// Unknown signals and codes give nullptr rather than a number string. Code 0 is named "0" for
// SIGTRAP but gives nullptr for SIGABRT. The ASSERT on the count stops the loop from indexing past
// a shorter list.
TEST(MonitorTables, SignalNamesAndCodeNames) {
  EXPECT_STREQ(frsignal_signalName(SIGTRAP), "SIGTRAP");
  EXPECT_STREQ(frsignal_signalCodeName(SIGTRAP, 1), "TRAP_BRKPT");
  EXPECT_STREQ(frsignal_signalCodeName(SIGTRAP, 0), "0");
  EXPECT_STREQ(frsignal_signalCodeName(SIGFPE, 7), "FPE_INTDIV");
  EXPECT_STREQ(frsignal_signalName(SIGBUS), "SIGBUS");
  EXPECT_EQ(frsignal_signalName(SIGTERM), nullptr);
  EXPECT_EQ(frsignal_signalCodeName(SIGABRT, 0), nullptr);
  EXPECT_EQ(frsignal_signalCodeName(SIGSEGV, 3), nullptr);
  ASSERT_EQ(frsignal_numFatalSignals(), 8);
  const int expected[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};
  for (int i = 0; i < 8; i++) EXPECT_EQ(frsignal_fatalSignals()[i], expected[i]);
}

// Each call fills its own buffer, so two consecutive IDs must differ and each must match the
// uppercase UUID pattern on its own.
TEST(MonitorTables, EventIDsAreFreshUpperCaseUUIDs) {
  char a[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  char b[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  frcm_generateEventID(a);
  frcm_generateEventID(b);
  std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_STRNE(a, b);
}

// Registry state is process-wide and sticky, so each case runs in a fresh child.
TEST(MonitorRegistry, AfterAnAsyncSafeCaptureOnlyTheAsyncSafeMonitorsCanBeEnabled) {
  // The first notice is not a recrash. After it, asking for every bit up to 0x1FF must leave
  // exactly 0x003 active, so the request is masked rather than refused.
  EXPECT_EXIT(
      {
        bool recrash = frcm_notifyFatalExceptionCaptured(true);
        frcm_setActiveMonitors(0x1FF);
        exit(!recrash && (frcm_getActiveMonitors() & ~0x003u) == 0 &&
                     frcm_getActiveMonitors() == 0x003
                 ? 0
                 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Signal monitor on, then two fatal notices: the first returns false, and the second returns true
// and leaves no monitor active.
TEST(MonitorRegistry, ASecondFatalNoticeIsACrashInTheCrashHandler) {
  EXPECT_EXIT(
      {
        frcm_setActiveMonitors(FRCrashMonitorTypeSignal);
        bool first = frcm_notifyFatalExceptionCaptured(false);
        bool second = frcm_notifyFatalExceptionCaptured(false);
        exit(!first && second && frcm_getActiveMonitors() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Bits outside the known flags are dropped, so a request made only of them leaves the active set
// at 0.
TEST(MonitorRegistry, UnknownFlagsEnableNothing) {
  EXPECT_EXIT(
      {
        frcm_setActiveMonitors(0x200 | 0x400);
        exit(frcm_getActiveMonitors() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
