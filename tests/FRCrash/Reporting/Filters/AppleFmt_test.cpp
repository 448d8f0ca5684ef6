// The Apple-format text of fixed reports: whole texts against golden files (each line checked by
// hand against the column rules once, then kept), the frame-line rules case by case, and the
// filter set that appends the user and system data.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <sstream>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashFilterSets.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "platform/foundation/Dispatch.h"
#include "tests/support/Files.h"

using fnd::Value;

namespace {

// APPLEFMT_FIXTURES names the directory that holds both the JSON fixtures and the golden texts.
std::string fixturePath(const std::string& name) {
  return std::string(APPLEFMT_FIXTURES) + "/" + name;
}

Value loadFixture(const std::string& name) {
  std::string text = testsupport::readFile(fixturePath(name));
  // A fixture that does not decode to a dictionary fails the test, but its value is still
  // returned, so later checks report their own failures.
  Value report = FRJSONCodec::decode(text.data(), text.size(), 0);
  EXPECT_TRUE(report.isDictionary()) << name;
  return report;
}

// Runs a filter that completes before it returns.
struct Outcome {
  Value reports;
  bool completed = false;
  fnd::OptionalError error;
};

// The callback writes into the local outcome by reference. This only works for filters that call
// it before filterReports returns; otherwise the outcome stays empty.
Outcome run(FRCrashReportFilter& filter, Value reports) {
  Outcome outcome;
  filter.filterReports(std::move(reports), [&](Value list, bool completed, fnd::OptionalError e) {
    outcome.reports = std::move(list);
    outcome.completed = completed;
    outcome.error = std::move(e);
  });
  return outcome;
}

// The local time zone of the date printer, fixed for the test: 5 h 30 min east of UTC.
class AppleFmtTest : public ::testing::Test {
 protected:
  // IST-5:30 is a POSIX TZ text whose sign is inverted, so it means 5 h 30 min east of UTC, and
  // tzset makes the C library read it. The previous TZ, or its absence, is kept so TearDown can
  // restore it.
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "IST-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // Runs work still queued on the run loop, so it cannot spill into the next test.
    fnd::RunLoop::drainPending();
  }

 private:
  std::optional<std::string> savedTZ_;
};

// Compares with the golden file; without one, writes what was made beside it as .actual, to be
// checked by hand and renamed.
void expectGolden(const std::string& text, const std::string& golden) {
  std::string path = fixturePath(golden);
  std::string expected = testsupport::readFile(path);
  // An empty read is taken as a missing golden file. FAIL returns from this function, so the
  // comparison is skipped then.
  if (expected.empty()) {
    testsupport::writeFile(path + ".actual", text);
    FAIL() << "no golden text " << path << "; wrote " << path << ".actual";
  }
  EXPECT_EQ(text, expected) << "differs from " << path;
}

TEST_F(AppleFmtTest, FixedReportGivesTheGoldenText) {
  FRCrashReportFilterAppleFmt sideBySide(FRAppleReportStyleSymbolicatedSideBySide);
  // Two fixtures are checked in two different styles, each against its own golden file.
  expectGolden(sideBySide.toAppleFormat(loadFixture("fixed_report.json")),
               "fixed_report.side-by-side.txt");
  // A report written while handling a crash: the first crash in full, then the handler's crash.
  FRCrashReportFilterAppleFmt symbolicated(FRAppleReportStyleSymbolicated);
  expectGolden(symbolicated.toAppleFormat(loadFixture("recrash_report.json")),
               "recrash_report.symbolicated.txt");
}

TEST_F(AppleFmtTest, FrameLinesFollowTheColumnRulesInEveryStyle) {
  // libk: the instruction 0x401a is 26 past the image at 0x4000 and 10 past the symbol at 0x4010.
  // The address form shows the image offset, and the named form shows the symbol offset.
  Value libk = Value::dictionary({{"object_name", "/usr/lib/libk.dylib"},
                                  {"object_addr", 0x4000},
                                  {"symbol_name", "kill_it"},
                                  {"symbol_addr", 0x4010},
                                  {"instruction_addr", 0x401a}});
  // inMain: 0x10180 - 0x10000 = 0x180 = 384. Its image name equals the main executable name passed
  // to backtraceString, and the partial style leaves such frames unnamed.
  Value inMain = Value::dictionary({{"object_name", "MyApp"},
                                    {"object_addr", 0x10000},
                                    {"symbol_name", "main"},
                                    {"symbol_addr", 0x10100},
                                    {"instruction_addr", 0x10180}});
  // redacted: 0x8020 is 32 past the image and 16 past the symbol. The symbolicated style falls
  // back to the address form, while side by side still prints the name.
  Value redacted = Value::dictionary({{"object_name", "libsys.so"},
                                      {"object_addr", 0x8000},
                                      {"symbol_name", "<redacted>"},
                                      {"symbol_addr", 0x8010},
                                      {"instruction_addr", 0x8020}});
  // Named at read time: the read name, its start and its line win over the crash's name.
  Value readName = Value::dictionary({{"object_name", "libk.dylib"},
                                      {"object_addr", 0x4000},
                                      {"symbol_name", "exported_before"},
                                      {"symbol_addr", 0x4000},
                                      {"instruction_addr", 0x401a},
                                      {"symbolicated_name", "static_helper(int)"},
                                      {"symbolicated_addr", 0x4018},
                                      {"source_file", "/src/k/helper.cpp"},
                                      {"source_line", 31}});
  // With no image, the name column prints (null) and the image base counts as 0, so the offset is
  // the address itself: 0x1234 = 4660.
  Value bare = Value::dictionary({{"instruction_addr", 0x1234}});
  std::string longName(40, 'n');
  // The 40-character name overflows its 31-wide column. The all-ones address checks that the
  // largest 64-bit value prints in full, both in hex and as a decimal offset.
  Value longImage = Value::dictionary(
      {{"object_name", longName}, {"object_addr", 0}, {"instruction_addr", 0xffffffffffffffffull}});
  struct Case {
    const char* what;
    Value frame;
    int32_t style;
    std::string line;
  } cases[] = {
      {"symbolicated", libk, 3,
       "0   libk.dylib                      0x000000000000401a kill_it + 10\n"},
      {"side by side", libk, 2,
       "0   libk.dylib                      0x000000000000401a 0x4000 + 26 (kill_it + 10)\n"},
      {"unsymbolicated", libk, 0,
       "0   libk.dylib                      0x000000000000401a 0x4000 + 26\n"},
      {"partial: a library is named", libk, 1,
       "0   libk.dylib                      0x000000000000401a kill_it + 10\n"},
      {"partial: the main executable is not", inMain, 1,
       "0   MyApp                           0x0000000000010180 0x10000 + 384\n"},
      {"redacted symbolicated shows the address", redacted, 3,
       "0   libsys.so                       0x0000000000008020 0x8000 + 32\n"},
      {"redacted side by side keeps the name", redacted, 2,
       "0   libsys.so                       0x0000000000008020 0x8000 + 32 (<redacted> + 16)\n"},
      {"read-time name and line", readName, 3,
       "0   libk.dylib                      0x000000000000401a static_helper(int) + 2 "
       "(helper.cpp:31)\n"},
      {"read-time name side by side", readName, 2,
       "0   libk.dylib                      0x000000000000401a 0x4000 + 26 "
       "(static_helper(int) + 2 (helper.cpp:31))\n"},
      {"a frame without image or name", bare, 3,
       "0   (null)                          0x0000000000001234 0x0 + 4660\n"},
      {"an image name longer than its column pushes the rest right", longImage, 0,
       "0   " + longName + " 0xffffffffffffffff 0x0 + 18446744073709551615\n"},
      {"a style outside 0-3 writes nothing for a named frame", libk, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FRCrashReportFilterAppleFmt filter(c.style);
    Value backtrace = Value::dictionary({{"contents", Value::array({c.frame})}});
    // Each frame is the only entry of its backtrace, so its line starts with frame number 0. With
    // the read-time name, the symbol starts at 0x4018, giving 0x401a - 0x4018 = 2, and only the
    // last part of the source path is printed.
    EXPECT_EQ(filter.backtraceString(backtrace, c.style, Value("MyApp")), c.line);
  }

  // Frame numbers are left-aligned in four columns, counting from 0.
  FRCrashReportFilterAppleFmt filter(3);
  Value many = Value::array();
  for (int i = 0; i < 12; i++) many.append(libk);
  // With twelve frames the numbers reach 11. "%-4d" pads 9 with three blanks and 11 with two, so
  // the image column starts in the same place.
  std::string lines = filter.backtraceString(Value::dictionary({{"contents", many}}), 3, Value());
  EXPECT_NE(lines.find("\n9   libk.dylib"), std::string::npos);
  EXPECT_NE(lines.find("\n11  libk.dylib"), std::string::npos);
}

TEST_F(AppleFmtTest, VersionsDecideWhichReportsAreConverted) {
  Value report = loadFixture("fixed_report.json");
  auto withVersion = [&](Value version) {
    // Each copy is mutable and separate from the fixture, so setting its version changes only that
    // copy.
    Value copy = report.mutableCopy();
    copy["report"].set("version", version);
    return copy;
  };
  Value reports = Value::array({withVersion(Value::dictionary({{"major", 3}, {"minor", 0}})),
                                withVersion(Value("2.0.0")), withVersion(Value("3.1.0")),
                                withVersion(Value()), Value("not a report")});
  FRCrashReportFilterAppleFmt filter(3);
  // Only the dictionary version with major 3 and the text 3.1.0 are converted. 2.0.0, a missing
  // version and a non-dictionary are dropped without an error, leaving two texts in input order.
  Outcome outcome = run(filter, reports);
  EXPECT_TRUE(outcome.completed);
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.reports.count(), 2u);
  EXPECT_EQ(outcome.reports.at(0).string(), filter.toAppleFormat(reports.at(0)));
  EXPECT_EQ(outcome.reports.at(1).string(), filter.toAppleFormat(reports.at(2)));
}

TEST_F(AppleFmtTest, RegisterBlockByArchitecture) {
  FRCrashReportFilterAppleFmt filter(3);
  Value report = loadFixture("fixed_report.json");
  std::string x86 = filter.crashedThreadCPUStateStringForReport(report, "x86_64");
  // 21 registers: five lines of four and one of one, every line ending in a blank and a break.
  EXPECT_EQ(std::count(x86.begin(), x86.end(), '\n'), 2 + 6);
  // Each line holds one to four columns. A column is a right-aligned name, a colon and a 16-digit
  // hex value followed by a blank.
  std::regex line("( *[a-z0-9]+: 0x[0-9a-f]{16} ){1,4}\n");
  // Skips the header line, which ends with a colon and a line break.
  std::istringstream lines(x86.substr(x86.find(":\n") + 2));
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
  // A register absent from the report prints as zero.
  EXPECT_NE(x86.find("    gs: 0x0000000000000000 \n"), std::string::npos) << "missing is 0";
  // The value is printed as unsigned 64-bit: 0xfffffffffffff170 is -3728 read as signed.
  EXPECT_NE(x86.find("   r12: 0xfffffffffffff170 "), std::string::npos) << "negative is unsigned";

  // An architecture without a table prints the report's registers in sorted order.
  Value arm = Value::dictionary(
      {{"crash",
        Value::dictionary(
            {{"threads", Value::array({Value::dictionary(
                             {{"crashed", true},
                              {"index", 2},
                              {"registers", Value::dictionary({{"basic", Value::dictionary({
                                                                             {"x1", 1},
                                                                             {"pc", 2},
                                                                             {"fp", 3},
                                                                             {"x0", 4},
                                                                             {"lr", 5},
                                                                         })}})}})})}})}});
  // Names are sorted as fp, lr, pc, x0, x1. The thread number 2 is the crashed thread's own index
  // field, and arm64 is titled ARM-64.
  EXPECT_EQ(filter.crashedThreadCPUStateStringForReport(arm, "arm64"),
            "\nThread 2 crashed with ARM-64 Thread State:\n"
            "    fp: 0x0000000000000003     lr: 0x0000000000000005     pc: 0x0000000000000002 "
            "    x0: 0x0000000000000004 \n"
            "    x1: 0x0000000000000001 \n");
  // A report without a crash section gives no register block at all.
  EXPECT_EQ(filter.crashedThreadCPUStateStringForReport(Value::dictionary(), "x86_64"), "");
}

TEST_F(AppleFmtTest, ErrorInformationByKindOfCrash) {
  FRCrashReportFilterAppleFmt filter(3);
  Value base = loadFixture("fixed_report.json");
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    std::string expected;  // the text after "Crashed Thread:  1\n"
  } cases[] = {
      {"user-reported with its custom backtrace", [](Value&) {},
       "\nApplication Specific Information:\n*** Terminating app due to uncaught exception "
       "'PlaylistError', reason: 'the playlist went away'\n\nCustom Backtrace:\nLine: "
       "playlist.cpp:88\nPlaylist::next()\nPlayer::advance()\n\n"},
      {"zombie exception: a register holds the freed exception",
       [](Value& r) {
         // Putting this value in rbx of the crashed thread makes the text add the
         // deallocated-exception note under the NSRangeException name and leave out the custom
         // backtrace.
         r["crash"]["threads"].at(1)["registers"]["basic"].set("rbx", 94000000001000);
       },
       "\nApplication Specific Information:\n*** Terminating app due to uncaught exception "
       "'NSRangeException', reason: 'index 4 beyond bounds'\nNOTE: This exception has been "
       "deallocated! Stack trace is crash from attempting to access this zombie exception.\n"},
      {"C++ exception",
       [](Value& r) {
         r["crash"]["error"].remove("user_reported");
         // Without user_reported, the name comes from cpp_exception, while the reason text stays
         // the same.
         r["crash"]["error"].set("type", "cpp_exception");
         r["crash"]["error"].set("cpp_exception", Value::dictionary({{"name", "std::bad_alloc"}}));
       },
       "\nApplication Specific Information:\n*** Terminating app due to uncaught exception "
       "'std::bad_alloc', reason: 'the playlist went away'\n"},
      {"NSException comes first",
       [](Value& r) {
         // nsexception is set alongside user_reported, and its name wins over PlaylistError.
         r["crash"]["error"].set("nsexception",
                                 Value::dictionary({{"name", "NSGenericException"}}));
       },
       "\nApplication Specific Information:\n*** Terminating app due to uncaught exception "
       "'NSGenericException', reason: 'the playlist went away'\n"},
      {"deadlock",
       [](Value& r) {
         r["crash"]["error"].remove("user_reported");
         // A deadlock replaces the whole application-specific block with a single line.
         r["crash"]["error"].set("type", "deadlock");
       },
       "\nApplication main thread deadlocked\n"},
      {"a user exception without line or custom frames",
       [](Value& r) {
         // Without a line or a backtrace, the Custom Backtrace section is left out entirely.
         r["crash"]["error"]["user_reported"].remove("line_of_code");
         r["crash"]["error"]["user_reported"].remove("backtrace");
       },
       "\nApplication Specific Information:\n*** Terminating app due to uncaught exception "
       "'PlaylistError', reason: 'the playlist went away'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so earlier changes do not carry over.
    Value report = base.mutableCopy();
    c.change(report);
    std::string text = filter.errorInfoStringForReport(report);
    std::string head =
        "\nException Type:  EXC_BAD_ACCESS (SIGSEGV)\nException Codes: KERN_INVALID_ADDRESS at "
        "0x00000000deadbeef\nCrashed Thread:  1\n";
    // The head is the same in every case, because the changes only touch the exception details
    // after it.
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size()), c.expected);
  }

  // A crash known only as a signal: no exception name or code name.
  Value signalOnly = Value::dictionary(
      {{"crash", Value::dictionary(
                     {{"error", Value::dictionary({{"signal", Value::dictionary({{"signal", 6}})},
                                                   {"address", 0}})}})}});
  // Missing names fall back to plain numbers: the type is 0 with the signal in parentheses, the
  // code is eight zero hex digits, and the crashed thread defaults to 0.
  EXPECT_EQ(filter.errorInfoStringForReport(signalOnly),
            "\nException Type:  0 (6)\nException Codes: 0x00000000 at 0x0000000000000000\n"
            "Crashed Thread:  0\n");
}

TEST_F(AppleFmtTest, DatesAndLookups) {
  using F = FRCrashReportFilterAppleFmt;
  // The time is read as UTC and printed in the test's +0530 zone. Adding 5 h 30 min passes
  // midnight, so the day and month both advance, and milliseconds print as .000.
  EXPECT_EQ(F::stringFromDate(Value("2024-02-29T23:45:01Z")), "2024-03-01 05:15:01.000 +0530");
  // A space instead of T, month 13, a number, trailing text and none each print (null).
  for (Value bad : {Value("2024-02-29 23:45:01Z"), Value("2024-13-01T00:00:00Z"), Value(1709250301),
                    Value("2024-02-29T23:45:01Z trailing"), Value()}) {
    EXPECT_EQ(F::stringFromDate(bad), "(null)") << bad.description();
  }
  // arm64e maps to ARM-64, armv7 to ARM, and a name outside these families to Unknown.
  EXPECT_EQ(F::CPUType(Value("arm64e")), "ARM-64");
  EXPECT_EQ(F::CPUType(Value("armv7")), "ARM");
  EXPECT_EQ(F::CPUType(Value("i386")), "Unknown");
  // An unknown minor within a known major gives the family name. An unknown major gives both
  // numbers in the text.
  EXPECT_EQ(F::CPUArchForMajorMinor(12, 11), "armv7s");
  EXPECT_EQ(F::CPUArchForMajorMinor(12, 99), "arm");
  EXPECT_EQ(F::CPUArchForMajorMinor(99, 1), "unknown(99,1)");
  // Hyphens are dropped and letters lowered, leaving 32 hex digits.
  EXPECT_EQ(F::toCompactUUID(Value("66E376C2-E50A-C219-1FC2-C1AB174CAB23")),
            "66e376c2e50ac2191fc2c1ab174cab23");
}

TEST_F(AppleFmtTest, FilterSetAppendsTheUserAndSystemData) {
  Value report = loadFixture("fixed_report.json");
  FRCrashReportFilterAppleFmt apple(FRAppleReportStyleSymbolicated);
  Value sections = Value::dictionary({{"system", report["system"]}, {"user", report["user"]}});
  Value json = FRJSONCodec::encode(sections, 3);
  // The expected text is the Apple text, then a separator line, then the system and user sections
  // encoded as JSON with flags 3.
  std::string expected = apple.toAppleFormat(report) +
                         "\n\n-------- User & System Data --------\n\n" +
                         std::string(json.bytes().begin(), json.bytes().end());

  // The second argument chooses compression: false gives texts, and true gives data that gunzips
  // to the same text.
  auto plain = FRCrashFilterSets::appleFmtWithUserAndSystemData(3, false);
  Outcome texts = run(*plain, Value::array({report}));
  ASSERT_TRUE(texts.completed) << (texts.error ? texts.error->description() : "");
  ASSERT_EQ(texts.reports.count(), 1u);
  EXPECT_EQ(texts.reports.at(0).string(), expected);

  auto compressed = FRCrashFilterSets::appleFmtWithUserAndSystemData(3, true);
  Outcome data = run(*compressed, Value::array({report}));
  ASSERT_TRUE(data.completed);
  ASSERT_TRUE(data.reports.at(0).isData());
  std::optional<fnd::Bytes> unzipped = gunzippedWithError(data.reports.at(0).bytes(), nullptr);
  ASSERT_TRUE(unzipped);
  EXPECT_EQ(std::string(unzipped->begin(), unzipped->end()), expected);
}

TEST_F(AppleFmtTest, FilterSetKeepsEachReportsDataWithItsOwnText) {
  // A report of another version between two good ones: the texts drop it, so the data must too,
  // or each later text would be paired with the data of the report before it.
  Value good1 = loadFixture("fixed_report.json");
  // Each report gets its own user_id, so the pairing of text and data can be seen in the output.
  good1["user"].set("user_id", "first");
  Value old = loadFixture("fixed_report.json");
  old["report"].set("version", "2.0.0");
  old["user"].set("user_id", "old");
  Value good2 = loadFixture("fixed_report.json");
  good2["user"].set("user_id", "second");
  // A report written while handling a crash: its system and user data are the first crash's.
  Value recrash = loadFixture("recrash_report.json");

  auto filter = FRCrashFilterSets::appleFmtWithUserAndSystemData(3, false);
  // The old report is dropped from both the texts and the data, leaving three results. The recrash
  // report's appended data belongs to the first crash, whose process_id is 77.
  Outcome outcome = run(*filter, Value::array({good1, old, good2, recrash}));
  ASSERT_TRUE(outcome.completed) << (outcome.error ? outcome.error->description() : "");
  ASSERT_EQ(outcome.reports.count(), 3u);
  // The data of the first and second good reports must follow their own texts, not shift by one.
  EXPECT_NE(outcome.reports.at(0).string().find("\"user_id\": \"first\""), std::string::npos);
  EXPECT_NE(outcome.reports.at(1).string().find("\"user_id\": \"second\""), std::string::npos);
  std::string third = outcome.reports.at(2).string();
  EXPECT_NE(third.find("Handler crashed while reporting:"), std::string::npos);
  EXPECT_NE(third.find("\"process_id\": 77"), std::string::npos) << third;
}

}  // namespace
