// Uncaught C++ exceptions and user-reported exceptions in a child process (exception_helper): what
// reached the event callback, whose stack it carries, and how the child ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_CPPException.h"
#include "tests/support/ChildProcess.h"

// The helper's own types, for their runtime names.
struct ExcCustom {
  int code;
};
struct ExcWithWhat : std::exception {};

namespace {

using testsupport::ChildOutcome;

ChildOutcome runHelper(const std::string& scenario) {
  return testsupport::runChild(EXCEPTION_HELPER_PATH, {scenario});
}

// Every value of the "key: value" lines for key, in order.
std::vector<std::string> values(const std::string& output, const std::string& key) {
  std::vector<std::string> found;
  std::regex re("(^|\\n)" + key + ": ([^\\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), re);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[2].str());
  }
  return found;
}

std::string value(const std::string& output, const std::string& key) {
  std::vector<std::string> found = values(output, key);
  return found.empty() ? "<absent>" : found.front();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool isEventID(const std::string& text) {
  return std::regex_match(
      text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

// Ended as it would have without the monitors: the default terminate handler spoke, the abort
// reached the process's own handler after every monitor was uninstalled, and nothing reported the
// abort a second time.
void expectEndedByAbortAfterOneReport(const ChildOutcome& o) {
  EXPECT_FALSE(o.hung);
  EXPECT_EQ(o.termSignal, SIGABRT);
  EXPECT_EQ(values(o.output, "event").size(), 1u);
  EXPECT_EQ(value(o.output, "previous"), std::to_string(SIGABRT));
  EXPECT_EQ(value(o.output, "activeAtPrevious"), "0");
  EXPECT_EQ(value(o.output, "eventsAtPrevious"), "1");
}

struct ThrowCase {
  const char* scenario;
  const char* typeName;
  const char* reason;  // "(null)": no description
  const char* thrower;
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
  *os << c.scenario;
}

class UncaughtException : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(UncaughtException, IsReportedWithItsTypeItsValueAndTheThrowSiteThenAborts) {
  const ThrowCase& c = GetParam();
  ChildOutcome o = runHelper(c.scenario);
  SCOPED_TRACE(o.output);
  EXPECT_EQ(value(o.output, "ready"), "38");  // signal, C++ exception, user-reported
  expectEndedByAbortAfterOneReport(o);
  EXPECT_NE(o.output.find("terminate called after throwing an instance of"), std::string::npos);

  EXPECT_EQ(value(o.output, "type"), "4");
  EXPECT_EQ(value(o.output, "name"), c.typeName);
  EXPECT_EQ(value(o.output, "exceptionName"), c.typeName);
  EXPECT_EQ(value(o.output, "reason"), c.reason);
  EXPECT_EQ(value(o.output, "registers"), "0");
  EXPECT_TRUE(isEventID(value(o.output, "eventID")));
  EXPECT_EQ(value(o.output, "crashedThreadIsCaller"), "1");
  // The trace is the throw's, taken before the stack unwound, starting at the throwing function.
  std::vector<std::string> frames = values(o.output, "frame");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), c.thrower);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UncaughtException,
    ::testing::Values(
        ThrowCase{"runtime_error", typeid(std::runtime_error).name(), "bad",
                  "exc_throw_runtime_error"},
        ThrowCase{"custom", typeid(ExcCustom).name(), "(null)", "exc_throw_custom"},
        ThrowCase{"with_what", typeid(ExcWithWhat).name(), "custom what", "exc_throw_with_what"},
        ThrowCase{"int", typeid(int).name(), "42", "exc_throw_int"},
        ThrowCase{"literal", typeid(const char*).name(), "a literal", "exc_throw_literal"},
        ThrowCase{"char_pointer", typeid(char*).name(), "mutable text", "exc_throw_char_pointer"},
        ThrowCase{"string", typeid(std::string).name(), "a std::string", "exc_throw_string"},
        ThrowCase{"double", typeid(double).name(), "2.500000", "exc_throw_double"},
        ThrowCase{"unsigned_long_long", typeid(unsigned long long).name(), "18446744073709551615",
                  "exc_throw_unsigned_long_long"},
        // Caught, another exception thrown and caught in the handler, then "throw;".
        ThrowCase{"rethrow", typeid(std::runtime_error).name(), "bad", "exc_throw_runtime_error"},
        ThrowCase{"worker", typeid(std::runtime_error).name(), "from worker", "exc_worker_throw"}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(UncaughtExceptionTrace, ReachesTheCallersAndOnlyTheThrowingThreadsOwnFrames) {
  ChildOutcome rethrown = runHelper("rethrow");
  std::vector<std::string> frames = values(rethrown.output, "frame");
  EXPECT_TRUE(contains(frames, "exc_rethrow_from_catch")) << rethrown.output;
  EXPECT_TRUE(contains(frames, "main")) << rethrown.output;

  // The main thread throws and catches all the while; none of its throws may stand in.
  ChildOutcome worker = runHelper("worker");
  frames = values(worker.output, "frame");
  EXPECT_TRUE(contains(frames, "exc_worker_main")) << worker.output;
  EXPECT_FALSE(contains(frames, "exc_main_churn")) << worker.output;
  EXPECT_FALSE(contains(frames, "main")) << worker.output;
}

TEST(UncaughtExceptionTrace, NoThrowOfAnotherExceptionStandsInForAnUnrecordedOne) {
  // Thrown, stored in an exception_ptr, then six more throws of the same type before it is
  // re-thrown: its own trace is gone, and the report shows where it was re-thrown instead.
  ChildOutcome o = runHelper("rethrow_stored");
  SCOPED_TRACE(o.output);
  expectEndedByAbortAfterOneReport(o);
  EXPECT_EQ(value(o.output, "reason"), "stored");
  std::vector<std::string> frames = values(o.output, "frame");
  EXPECT_TRUE(contains(frames, "exc_rethrow_stored"));
  EXPECT_FALSE(contains(frames, "exc_decoy"));
}

TEST(UncaughtExceptionTrace, AThrowInsideTheCPlusPlusLibraryPassesThroughTheHookToo) {
  ChildOutcome o = runHelper("library_throw");
  SCOPED_TRACE(o.output);
  expectEndedByAbortAfterOneReport(o);
  EXPECT_EQ(value(o.output, "name"), typeid(std::out_of_range).name());
  EXPECT_NE(value(o.output, "reason").find("vector::_M_range_check"), std::string::npos);
  // Unwound before the re-throw: only the trace taken at the throw still has it.
  EXPECT_TRUE(contains(values(o.output, "frame"), "exc_vector_at"));
}

TEST(UncaughtException, ALongDescriptionIsCutToTheBuffer) {
  ChildOutcome o = runHelper("long_what");
  EXPECT_EQ(o.termSignal, SIGABRT);
  EXPECT_EQ(value(o.output, "reasonLength"), "999") << o.output;
  EXPECT_EQ(value(o.output, "reason"), std::string(999, 'x'));
}

TEST(UncaughtException, TerminateWithoutAnExceptionIsReportedWithTheCallersStack) {
  ChildOutcome o = runHelper("terminate");
  SCOPED_TRACE(o.output);
  expectEndedByAbortAfterOneReport(o);
  EXPECT_NE(o.output.find("terminate called without an active exception"), std::string::npos);
  EXPECT_EQ(value(o.output, "type"), "4");
  EXPECT_EQ(value(o.output, "name"), "(null)");
  EXPECT_EQ(value(o.output, "reason"), "(null)");
  EXPECT_TRUE(contains(values(o.output, "frame"), "exc_call_terminate"));
}

TEST(UserReportedException, ANonFatalReportReachesTheCallbackAndTheProgramGoesOn) {
  ChildOutcome o = runHelper("user_nonfatal");
  SCOPED_TRACE(o.output);
  EXPECT_EQ(o.exitCode, 0);
  // Once with the other threads running, once with them stopped; the monitors stay installed.
  EXPECT_EQ(values(o.output, "event").size(), 2u);
  EXPECT_EQ(values(o.output, "continued"), (std::vector<std::string>{"38", "38"}));
  EXPECT_EQ(value(o.output, "type"), "32");
  EXPECT_EQ(value(o.output, "reason"), "it went wrong");
  EXPECT_EQ(value(o.output, "user.name"), "MyError");
  EXPECT_EQ(value(o.output, "user.language"), "quavescript");
  EXPECT_EQ(value(o.output, "user.lineOfCode"), "player.qs:12");
  EXPECT_EQ(value(o.output, "user.stackTrace"), "[{\"file\":\"player.qs\",\"line\":12}]");
  EXPECT_EQ(value(o.output, "name"), "(null)");
  EXPECT_EQ(value(o.output, "registers"), "0");
  EXPECT_EQ(value(o.output, "crashedThreadIsCaller"), "1");
  std::vector<std::string> ids = values(o.output, "eventID");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(isEventID(ids[0]));
  EXPECT_NE(ids[0], ids[1]);  // one identifier per report
  std::vector<std::string> frames = values(o.output, "frame");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], "frcm_reportUserException");
  EXPECT_EQ(frames[1], "exc_report_user");
}

TEST(UserReportedException, ReportsFromSeveralThreadsAtOnceTakeTurns) {
  ChildOutcome o = runHelper("user_concurrent");
  SCOPED_TRACE(o.output);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(value(o.output, "events"), "100");
  EXPECT_EQ(value(o.output, "overlaps"), "0");
}

TEST(UserReportedException, AFatalReportEndsTheProgramWithAbort) {
  ChildOutcome o = runHelper("user_fatal");
  SCOPED_TRACE(o.output);
  expectEndedByAbortAfterOneReport(o);
  EXPECT_EQ(value(o.output, "type"), "32");
  EXPECT_EQ(value(o.output, "user.name"), "MyError");
}

TEST(UserReportedException, WhileTheMonitorIsOffNothingIsReportedAndAWarningIsLogged) {
  ChildOutcome o = runHelper("user_disabled");
  SCOPED_TRACE(o.output);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(values(o.output, "event").empty());
  EXPECT_NE(o.output.find("User-reported exception monitor is not installed. Exception has not "
                          "been recorded."),
            std::string::npos);
}

TEST(CPPExceptionMonitor, EnablingInstallsItsTerminateHandlerAndDisablingPutsBackThePrevious) {
  std::terminate_handler before = std::get_terminate();
  FRCrashMonitorAPI* api = frcm_cppexception_getAPI();
  api->setEnabled(true);
  EXPECT_TRUE(api->isEnabled());
  EXPECT_NE(std::get_terminate(), before);
  // Throws keep working through the hook.
  EXPECT_THROW(throw std::logic_error("through the hook"), std::logic_error);
  api->setEnabled(false);
  EXPECT_FALSE(api->isEnabled());
  EXPECT_EQ(std::get_terminate(), before);
}

}  // namespace
