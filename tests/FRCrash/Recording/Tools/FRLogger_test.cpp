/*
 * Tests the process-wide logger: the "LEVEL: file (line): function: message" layout of the C and
 * object forms, the 1023-byte cap on messages, copying each line to a log file as well as to
 * standard output, switching, clearing and dropping that file, filtering by level, and parsing
 * level names. The logger keeps one file and one level for the whole process. The fixture
 * therefore drops any file before and after each test, and the level test puts Info back after
 * each row. The environment override of the level is read once per process, so that test forks a
 * child for each case and reads the level back from the exit code.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "platform/foundation/Value.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"

using testsupport::OutputCapture;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Every test starts and ends without a log file, since the logger's state is process-wide.
class FRLoggerTest : public ::testing::Test {
 protected:
  // A null path closes any file a previous test left open, so each test begins with output going
  // to standard output only.
  void SetUp() override { frlog_setLogFilename(nullptr, false); }
  void TearDown() override { frlog_setLogFilename(nullptr, false); }
  ScratchDir dir;
};

}  // namespace

TEST_F(FRLoggerTest, LineLayoutOfTheCForms) {
  OutputCapture capture;
  // Only the last entry of the path is printed: "/some/dir/FRThing.cpp" appears as "FRThing.cpp".
  frlog_logC("ERROR", "/some/dir/FRThing.cpp", 42, "doThing", "value %d of %s", 7, "x");
  // A null format does not print an empty message; it prints "(null)" in the message's place.
  frlog_logC("WARN ", "plain.c", 1, "f", nullptr);
  // The macro supplies this file, its own line and the enclosing function, which gtest names
  // TestBody, as the check below expects.
  FRLOG_INFO("macro %s", "form");
  frlog_logCBasic("basic %u", 3u);
  // The basic form prints the bare message with no prefix, and a null format again prints
  // "(null)".
  frlog_logCBasic(nullptr);
  capture.restore();
  std::string text = capture.text();
  // An rfind that starts at position 0 can only match at the start, so this is a prefix check; it
  // stops at "(" because the macro's line number moves whenever this file is edited.
  EXPECT_EQ(text.rfind("ERROR: FRThing.cpp (42): doThing: value 7 of x\n"
                       "WARN : plain.c (1): f: (null)\n"
                       "INFO : FRLogger_test.cpp (",
                       0),
            0u)
      << text;
  // The rest of the macro's line, followed by the two basic lines, must come after whatever line
  // number was printed.
  EXPECT_NE(text.find("): TestBody: macro form\nbasic 3\n(null)\n"), std::string::npos) << text;
}

TEST_F(FRLoggerTest, MessageIsCutAt1023Bytes) {
  std::string longMessage(3000, 'm');
  OutputCapture capture;
  frlog_logC("INFO ", "f.c", 9, "fn", "%s", longMessage.c_str());
  frlog_logCBasic("%s", longMessage.c_str());
  capture.restore();
  // The prefix does not count toward the cap: both lines keep exactly 1023 'm's of the 3000, and
  // the newline is added after the cut.
  std::string expected =
      "INFO : f.c (9): fn: " + std::string(1023, 'm') + "\n" + std::string(1023, 'm') + "\n";
  EXPECT_EQ(capture.text(), expected);
}

TEST_F(FRLoggerTest, WritesToFileAndStdout) {
  std::string path = dir.file("ConsoleLog.txt");
  // Pre-filling the file lets the test tell truncating, appending and overwriting from the start
  // apart.
  testsupport::writeFile(path, "old content\n");
  ASSERT_TRUE(frlog_setLogFilename(path.c_str(), false));
  OutputCapture capture;
  frlog_logCBasic("new");
  capture.restore();
  // Without overwrite the file is neither truncated nor appended to: writing starts at its
  // beginning.
  EXPECT_EQ(readFile(path), "new\ncontent\n");
  EXPECT_EQ(capture.text(), "new\n");

  // With overwrite set, the file is truncated when it is opened, so only the new line remains.
  ASSERT_TRUE(frlog_setLogFilename(path.c_str(), true));
  frlog_logC("ERROR", "a.c", 2, "g", "fresh");
  EXPECT_EQ(readFile(path), "ERROR: a.c (2): g: fresh\n");
}

TEST_F(FRLoggerTest, FailedSwitchKeepsCurrentFileAndClearTruncatesIt) {
  std::string path = dir.file("log.txt");
  ASSERT_TRUE(frlog_setLogFilename(path.c_str(), true));
  frlog_logCBasic("before");

  std::string bad = dir.file("no/such/dir/log.txt");
  OutputCapture capture;
  // A failed open returns false and logs the path together with the system's error text.
  EXPECT_FALSE(frlog_setLogFilename(bad.c_str(), true));
  frlog_logCBasic("still here");
  capture.restore();
  EXPECT_EQ(capture.text(),
            "FRLogger: Could not open " + bad + ": No such file or directory\nstill here\n");
  // The failure message itself went to the current file too.
  EXPECT_EQ(readFile(path), "before\nFRLogger: Could not open " + bad +
                                ": No such file or directory\nstill here\n");

  // Clearing empties the current file and rewinds it, so the next line is written at offset 0 and
  // not after a gap.
  ASSERT_TRUE(frlog_clearLogFile());
  EXPECT_EQ(readFile(path), "");
  frlog_logCBasic("after clear");
  EXPECT_EQ(readFile(path), "after clear\n");
}

TEST_F(FRLoggerTest, NullPathStopsFileOutput) {
  std::string path = dir.file("log.txt");
  ASSERT_TRUE(frlog_setLogFilename(path.c_str(), true));
  frlog_logCBasic("one");
  // Passing null always succeeds, even though it only closes the file.
  EXPECT_TRUE(frlog_setLogFilename(nullptr, false));
  // Log lines that follow reach standard output only, and no other descriptor: a file opened
  // now may receive the closed log file's number.
  std::string other = dir.file("other.txt");
  // This open probably takes the descriptor number the log file just released, so a stale
  // descriptor in the logger would write here.
  FILE* f = fopen(other.c_str(), "w");
  OutputCapture capture;
  frlog_logCBasic("two");
  capture.restore();
  fclose(f);
  EXPECT_EQ(capture.text(), "two\n");
  EXPECT_EQ(readFile(path), "one\n");
  EXPECT_EQ(readFile(other), "");
  // There is no file left to clear.
  OutputCapture quiet;
  // With no file open there is nothing to clear, so the call reports failure.
  EXPECT_FALSE(frlog_clearLogFile());
  quiet.restore();
  EXPECT_EQ(readFile(path), "one\n");
}

TEST_F(FRLoggerTest, ObjectForms) {
  std::string path = dir.file("log.txt");
  ASSERT_TRUE(frlog_setLogFilename(path.c_str(), true));
  fnd::Value dict = fnd::Value::dictionary({{"k", fnd::Value("v")}});
  OutputCapture capture;
  frlog_logObjC("WARN ", "/x/y/Thing.cpp", 12, "method", "dict %@ n %d", dict, 5);
  frlog_logObjC("INFO ", "Thing.cpp", 13, "method", nullptr);
  frlog_logObjCBasic("plain %@", std::string("text"));
  frlog_logObjCBasic(nullptr);
  frlog_logObjCBasic("%s", "bad \xff utf8");
  capture.restore();
  std::string expected = "WARN : Thing.cpp (12): method: dict " + dict.description() +
                         " n 5\n"
                         "INFO : Thing.cpp (13): method: (null)\n"
                         "plain text\n"
                         "(null)\n"
                         "Could not convert log string to UTF-8. No logging performed.\n";
  EXPECT_EQ(capture.text(), expected);
  EXPECT_EQ(readFile(path), expected);
}

// Each level lets through its own lines and the more severe ones, to standard output and to the
// file alike; unprefixed lines count as errors. The default writes everything.
TEST_F(FRLoggerTest, TheLevelDecidesWhichLinesAreWrittenAnywhere) {
  // Info is the default and the most permissive level.
  EXPECT_EQ(frlog_logLevel(), FRLogLevelInfo);
  struct Row {
    int level;
    const char* expected;
  } const rows[] = {
      {FRLogLevelInfo, "E1 W1 I1 B1 E2 W2 I2 B2 "},
      {FRLogLevelWarn, "E1 W1 B1 E2 W2 B2 "},
      {FRLogLevelError, "E1 B1 E2 B2 "},
      {FRLogLevelNone, ""},
  };
  std::string path = dir.file("log.txt");
  for (const Row& row : rows) {
    // Failures are labelled with the row's level.
    SCOPED_TRACE(row.level);
    // Reopening with overwrite truncates the file, so each row reads only its own lines.
    ASSERT_TRUE(frlog_setLogFilename(path.c_str(), true));
    frlog_setLogLevel(row.level);
    OutputCapture capture;
    frlog_logC("ERROR", "f.c", 1, "f", "E1");
    frlog_logC("WARN ", "f.c", 1, "f", "W1");
    frlog_logC("INFO ", "f.c", 1, "f", "I1");
    frlog_logCBasic("B1");
    frlog_logObjC("ERROR", "f.c", 1, "f", "%@", std::string("E2"));
    frlog_logObjC("WARN ", "f.c", 1, "f", "%@", std::string("W2"));
    frlog_logObjC("INFO ", "f.c", 1, "f", "%@", std::string("I2"));
    frlog_logObjCBasic("%@", std::string("B2"));
    capture.restore();
    // Info is restored before the checks, so later rows and tests start from the default.
    frlog_setLogLevel(FRLogLevelInfo);
    // The messages only, in order.
    auto messages = [](const std::string& text) {
      std::string out;
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        size_t colon = line.rfind(": ");
        out += (colon == std::string::npos ? line : line.substr(colon + 2)) + " ";
      }
      return out;
    };
    EXPECT_EQ(messages(capture.text()), row.expected);
    EXPECT_EQ(messages(readFile(path)), row.expected);
  }
  // Out-of-range values are brought into range.
  frlog_setLogLevel(-3);
  EXPECT_EQ(frlog_logLevel(), FRLogLevelNone);
  frlog_setLogLevel(9);
  EXPECT_EQ(frlog_logLevel(), FRLogLevelInfo);
}

TEST(FRLoggerLevel, NamesOfTheLevels) {
  const std::pair<const char*, int> known[] = {
      {"none", FRLogLevelNone},    {"error", FRLogLevelError}, {"WARN", FRLogLevelWarn},
      {"warning", FRLogLevelWarn}, {"Info", FRLogLevelInfo},   {"0", FRLogLevelNone},
      {"3", FRLogLevelInfo}};
  // Names match whatever their case ("WARN", "Info"), "warning" is accepted for Warn, and the
  // digits 0 to 3 are accepted as levels.
  for (const auto& [text, level] : known) {
    int parsed = -1;
    EXPECT_TRUE(frlog_logLevelFromText(text, &parsed)) << text;
    EXPECT_EQ(parsed, level) << text;
  }
  // The empty string, unknown words, digits out of range, a trailing space and trailing junk are
  // all rejected, and on failure the output keeps its old value of 7.
  for (const char* text : {"", "loud", "4", "-1", "info ", "1x"}) {
    int parsed = 7;
    EXPECT_FALSE(frlog_logLevelFromText(text, &parsed)) << text;
    EXPECT_EQ(parsed, 7) << text;
  }
  // A null text with a null output is rejected without writing through the pointer.
  EXPECT_FALSE(frlog_logLevelFromText(nullptr, nullptr));
}

// The program's level holds unless the user set FRCRASH_LOG_LEVEL, which wins (read once per
// process: each case runs in a child of its own).
TEST(FRLoggerLevel, TheEnvironmentWinsOverTheProgramsLevel) {
  struct Case {
    const char* environment;  // null: unset
    int expected;
  } const cases[] = {
      {nullptr, FRLogLevelWarn}, {"error", FRLogLevelError}, {"loud", FRLogLevelWarn}};
  for (const Case& c : cases) {
    // Each case runs in a fresh child, so the one-time read of the environment and the setenv call
    // stay out of the parent.
    testsupport::ChildOutcome outcome = testsupport::runInChild([&c] {
      if (c.environment != nullptr) {
        setenv("FRCRASH_LOG_LEVEL", c.environment, 1);
      } else {
        unsetenv("FRCRASH_LOG_LEVEL");
      }
      // The program sets Warn after the environment is in place; a valid variable overrides it,
      // while "loud" is invalid and leaves Warn.
      FRCrash::setLogLevel(FRLogLevelWarn);
      // _exit carries the level out as the exit code and skips atexit handlers and gtest's
      // teardown in the child.
      _exit(FRCrash::logLevel());
    });
    EXPECT_EQ(outcome.exitCode, c.expected) << (c.environment ? c.environment : "unset");
  }
}
