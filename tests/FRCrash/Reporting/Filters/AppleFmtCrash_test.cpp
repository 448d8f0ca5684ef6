// The Apple-format text of real crashes: the facade's helper program crashes in each way (a fault,
// abort, an uncaught C++ exception, a fatal user-reported exception, a fault inside the crash
// handler), the reports are read back with their frames named from the images, and each text is
// checked for its sections, in order, and for the crashed thread's frames.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "tests/support/FacadeReports.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

// One report per kind, in this order.
const char* const kKinds[] = {"segv", "abort", "cpp-exception", "user-fatal", "crash-in-handler"};
Value g_reports;

class AppleFmtCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testsupport::ScratchDir dir;
    std::vector<std::vector<std::string>> crashes;
    for (const char* kind : kKinds) crashes.push_back({kind, kind});
    g_reports = testsupport::crashAndReadReports(FACADE_HELPER_PATH, dir.path(), crashes);
  }
  void SetUp() override {
    ASSERT_EQ(g_reports.count(), std::size(kKinds)) << "the helper did not leave every report";
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The positions of the section starts, which must come in this order.
void expectSectionsInOrder(const std::string& text, const std::vector<std::string>& sections) {
  size_t at = 0;
  for (const std::string& section : sections) {
    size_t found = text.find(section, at);
    ASSERT_NE(found, std::string::npos) << "missing (or out of order): " << section << "\n" << text;
    at = found + section.size();
  }
}

// The lines of the thread block that starts with `title` ("Thread 0 Crashed:").
std::vector<std::string> framesAfter(const std::string& text, const std::string& title,
                                     size_t from = 0) {
  size_t start = text.find(title, from);
  if (start == std::string::npos) return {};
  std::vector<std::string> frames;
  for (const std::string& line : linesOf(text.substr(start + title.size()))) {
    if (line.empty()) break;
    frames.push_back(line);
  }
  return frames;
}

// "%-4d%-31s 0x%016lx " and the rest.
const std::regex kFrameLine(R"(\d+ *\S.{0,30} 0x[0-9a-f]{16} .+)");

struct KindCase {
  const char* kind;
  std::vector<std::string> errorLines;  // in order, after "Report Version:  104"
  std::string crashingFunction;         // named in the crashed thread, with its source line
  bool stopped;  // the crashed thread was stopped by a signal: registers and a stack dump
};

TEST_F(AppleFmtCrashTest, EachKindOfCrashHasItsSectionsAndTheCrashedThreadsFrames) {
  const KindCase cases[] = {
      {"segv",
       {"Exception Type:  EXC_BAD_ACCESS (SIGSEGV)",
        "Exception Codes: KERN_INVALID_ADDRESS at 0x0000000000000000"},
       "facade_crash_segv + ",
       true},
      {"abort", {"Exception Type:  EXC_CRASH (SIGABRT)"}, "facade_crash_abort + ", true},
      {"cpp-exception",
       {"Application Specific Information:",
        "*** Terminating app due to uncaught exception 'std::runtime_error', reason: 'facade "
        "test exception'"},
       "facade_crash_throw + ",
       false},
      {"user-fatal",
       {"*** Terminating app due to uncaught exception 'FacadeUserError', reason: 'fatal user "
        "error'",
        "Custom Backtrace:\nLine: facade_helper.cpp:70\nframe one\nframe two\n"},
       "facade_crash_user + ",
       false},
  };
  FRCrashReportFilterAppleFmt filter(FRAppleReportStyleSymbolicated);
  for (size_t i = 0; i < std::size(cases); i++) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(c.kind);
    Value report = g_reports.at(i);
    ASSERT_EQ(report["user"]["tag"].string(), c.kind);
    std::string text = filter.toAppleFormat(report);
    std::vector<std::string> sections = {"Incident Identifier: " + report["report"]["id"].string(),
                                         "\nCode Type:       X86_64\n", "\nReport Version:  104\n"};
    sections.insert(sections.end(), c.errorLines.begin(), c.errorLines.end());
    int crashed = int(FRCrashReportFilterAppleFmt::crashedThread(report)["index"].integerValue());
    std::string crashedTitle = "\nThread " + std::to_string(crashed) + " Crashed:\n";
    sections.insert(sections.end(),
                    {crashedTitle,
                     "\nThread " + std::to_string(crashed) + " crashed with X86_64 Thread State:\n",
                     "\nBinary Images:\n", "\nExtra Information:\n"});
    if (c.stopped) {
      sections.push_back("\nStack Dump (0x");
      EXPECT_EQ(text.find("   rip: 0x0000000000000000 "), std::string::npos) << "registers lost";
    }
    sections.push_back("\nApplication Stats:\n");
    expectSectionsInOrder(text, sections);
    EXPECT_EQ(text.find("Handler crashed while reporting"), std::string::npos);

    // Every thread has a block; every frame line keeps the columns.
    EXPECT_GE(report["crash"]["threads"].count(), 2u);
    for (const Value& thread : report["crash"]["threads"].elements()) {
      std::string title = "\nThread " + std::to_string(thread["index"].integerValue());
      EXPECT_NE(text.find(title), std::string::npos) << title;
    }
    std::vector<std::string> frames = framesAfter(text, crashedTitle);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.size(),
              report["crash"]["threads"].at(size_t(crashed))["backtrace"]["contents"].count());
    bool named = false;
    for (const std::string& frame : frames) {
      EXPECT_TRUE(std::regex_match(frame, kFrameLine)) << frame;
      if (frame.find(c.crashingFunction) != std::string::npos) {
        named = true;
        EXPECT_NE(frame.find("facade_helper "), std::string::npos) << frame;
        EXPECT_NE(frame.find(" (facade_helper.cpp:"), std::string::npos)
            << "source line: " << frame;
      }
    }
    EXPECT_TRUE(named) << c.crashingFunction << " not among the crashed thread's frames:\n" << text;
    // The program's main function is there too, below the crashing one.
    EXPECT_NE(text.find(" main + ", text.find(crashedTitle)), std::string::npos);
    // The executable is marked among the images and carries its build-id.
    std::string executable = report["system"]["CFBundleExecutablePath"].string();
    std::string uuid =
        FRCrashReportFilterAppleFmt::toCompactUUID(report["binary_images"].at(0)["uuid"]);
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_NE(text.find(" +facade_helper x86_64  <" + uuid + "> " + executable + "\n"),
              std::string::npos);
  }
}

TEST_F(AppleFmtCrashTest, CrashInsideTheHandlerEndsWithTheHandlersCrash) {
  Value report = g_reports.at(4);
  ASSERT_TRUE(report["recrash_report"].isDictionary());
  FRCrashReportFilterAppleFmt filter(FRAppleReportStyleSymbolicated);
  std::string text = filter.toAppleFormat(report);
  // The first crash in full: its process, its error and threads, images; then the handler's.
  expectSectionsInOrder(
      text, {"\nProcess:         facade_helper [", "\nException Type:  EXC_BAD_ACCESS (SIGSEGV)\n",
             "\nThread 0 ", "\nBinary Images:\n", "\nExtra Information:\n",
             "\nHandler crashed while reporting:\n",
             "\nException Type:  ", "crashed with X86_64 Thread State:\n"});
  size_t handler = text.find("\nHandler crashed while reporting:\n");
  std::vector<std::string> first = framesAfter(text, " Crashed:\n");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find("facade_crash_segv + "), std::string::npos) << first[0];
  int index = int(report["crash"]["crashed_thread"]["index"].integerValue());
  std::vector<std::string> second =
      framesAfter(text, "\nThread " + std::to_string(index) + " Crashed:\n", handler);
  ASSERT_FALSE(second.empty()) << text.substr(handler);
  EXPECT_NE(second[0].find("facade_fault_in_handler + "), std::string::npos) << second[0];
  EXPECT_NE(second[0].find("(facade_helper.cpp:"), std::string::npos) << second[0];
  for (const std::string& frame : second) EXPECT_TRUE(std::regex_match(frame, kFrameLine)) << frame;
}

TEST_F(AppleFmtCrashTest, StylesDifferOnlyInTheFrameLines) {
  Value report = g_reports.at(0);
  std::string texts[4];
  for (int32_t style = 0; style < 4; style++) {
    texts[style] = FRCrashReportFilterAppleFmt(style).toAppleFormat(report);
  }
  std::vector<std::string> lines[4];
  for (int style = 0; style < 4; style++) lines[style] = linesOf(texts[style]);
  ASSERT_EQ(lines[0].size(), lines[3].size());
  size_t differing = 0;
  for (size_t i = 0; i < lines[0].size(); i++) {
    if (lines[0][i] == lines[3][i]) continue;
    differing++;
    ASSERT_TRUE(std::regex_match(lines[0][i], kFrameLine)) << lines[0][i];
    // Unsymbolicated: the address form; side by side: the address form, then the name.
    std::string preamble = lines[0][i].substr(0, 4 + 31 + 1 + 18);
    std::string addressForm = lines[0][i].substr(preamble.size() + 1);
    EXPECT_TRUE(std::regex_match(addressForm, std::regex(R"(0x[0-9a-f]+ \+ \d+)"))) << addressForm;
    std::string symbolForm = lines[3][i].substr(preamble.size() + 1);
    EXPECT_EQ(lines[2][i], preamble + " " + addressForm + " (" + symbolForm + ")");
    // Partial: the main executable's frames as addresses, the others named.
    bool inMain = preamble.find(" facade_helper ") != std::string::npos;
    EXPECT_EQ(lines[1][i], inMain ? lines[0][i] : lines[3][i]);
  }
  EXPECT_GT(differing, 3u);
}

}  // namespace
