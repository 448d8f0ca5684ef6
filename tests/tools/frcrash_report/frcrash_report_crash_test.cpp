// frcrash-report, run as a child process: the list and every form of real stored reports (the same
// texts a program gets when it reads its reports back), one line and a failure for each way a
// report file can be missing, damaged or cut short, the command line, and the installed program.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "platform/foundation/FileManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// status is -1 until a run fills it; err is read back from the standard error file after the run.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A function-local static, so SetUpTestSuite and every test share one folder. It is made on first
// use, kept until the program exits, and holds the reports all the tests read.
testsupport::ScratchDir& scratch() {
  static testsupport::ScratchDir dir;
  return dir;
}

// Runs a program with standard output and standard error apart, under the scratch cache folder.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  // Every run writes this same file and the shell's 2> truncates it, so err holds only this run's
  // standard error, and runs must not overlap.
  std::string errFile = scratch().file("stderr.txt");
  // With sh -c the first word after the script becomes $0, so the program is "$0" and its
  // arguments are "$@". exec replaces the shell, so the status is the program's own. Standard
  // error goes to ERRFILE while standard output is captured.
  std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>\"$ERRFILE\"", program};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  testsupport::ChildOptions options = testsupport::capturing(testsupport::Capture::Output);
  // XDG_CACHE_HOME points the programs at the scratch cache, where reports are kept under
  // FRCrash/<bundle>/Reports.
  options.environment = {"ERRFILE=" + errFile, "XDG_CACHE_HOME=" + scratch().file("cache")};
  testsupport::ChildOutcome outcome = testsupport::runChild("/bin/sh", shellArgs, options);
  return {outcome.status(), outcome.output, readFile(errFile)};
}

ToolRun reader(const std::vector<std::string>& args) {
  return runProgram(FRCRASH_REPORT_PATH, args);
}

// "facade_helper.cpp:<n>" for the line of the helper's source that holds the text, so that the
// expectation follows the helper when it changes.
std::string helperLineOf(const std::string& text) {
  std::string source = readFile(std::string(QUAVE_SOURCE_ROOT) +
                                "/tests/FRCrash/Recording/Facade/facade_helper.cpp");
  size_t at = source.find(text);
  // A text not found gives a string that no output can contain, so the expectation fails and shows
  // what was sought.
  if (at == std::string::npos) return "(not in facade_helper.cpp: " + text + ")";
  // The line is one plus the newlines before the match: a match on the third line has two before
  // it and gives facade_helper.cpp:3.
  return "facade_helper.cpp:" +
         std::to_string(1 + std::count(source.begin(), source.begin() + long(at), '\n'));
}

std::string reportsDir() {
  return scratch().file("cache") + "/FRCrash/FacadeHelper/Reports";
}

// A fault, an uncaught C++ exception and a fault inside the crash handler, stored in that order,
// and the same reports as the program itself reads them back.
std::vector<std::string> g_files;
// Filled once in SetUpTestSuite. Later tests pair g_files[i] with row i of the tool's list and
// with g_readBack[i], so these three orders must agree.
Value g_readBack;

class FRCrashReportTool : public ::testing::Test {
 protected:
  // The helper runs once per kind to store three reports under the scratch cache, then once more
  // with read to write what the program reads back into read.json.
  static void SetUpTestSuite() {
    std::string cache = scratch().file("cache");
    for (const char* kind : {"segv", "cpp-exception", "crash-in-handler"}) {
      testsupport::runChild(FACADE_HELPER_PATH, {cache, "10", "crash", kind, kind});
    }
    std::string out = scratch().file("read.json");
    testsupport::runChild(FACADE_HELPER_PATH, {cache, "10", "read", out});
    std::string text = readFile(out);
    g_readBack = FRJSONCodec::decode(text.data(), text.size(), 0)["reports"];
    auto names = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(reportsDir());
    for (const std::string& name : names.value_or(std::vector<std::string>())) {
      // A name counts only if it is longer than ".json" and ends in it, so other files in the
      // folder are skipped.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
        g_files.push_back(reportsDir() + "/" + name);
      }
    }
  }
  void SetUp() override {
    // Checking here fails each test with a message, rather than indexing past the end, when the
    // helper left too few reports.
    ASSERT_EQ(g_files.size(), 3u) << "the helper did not leave its reports";
    ASSERT_EQ(g_readBack.count(), 3u);
  }
};

// Splits on '\n' with no empty last piece for a trailing newline: "a\n\nb\n" gives a, an empty
// line and b, and "" gives nothing. So a size is the count of printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string idOf(const std::string& file) {
  // The ID is the 16 characters before ".json": App-report-0000000000000001.json gives
  // 0000000000000001. A name shorter than 21 characters makes substr throw.
  return file.substr(file.size() - 5 - 16, 16);
}

TEST_F(FRCrashReportTool, ListsAProgramsReportsByBundleNameOrFolder) {
  ToolRun byName = reader({"-b", "FacadeHelper"});
  ASSERT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(byName.err, "");
  // Each row must start with its file's ID, two spaces and an ISO date, and hold that report's
  // description.
  std::vector<std::string> rows = lines(byName.out);
  ASSERT_EQ(rows.size(), 3u) << byName.out;
  const char* expected[] = {"EXC_BAD_ACCESS (SIGSEGV) SEGV_MAPERR at 0x0  in facade_crash_segv + ",
                            "C++ exception std::runtime_error: facade test exception  in "
                            "facade_crash_throw + ",
                            "crash in the crash handler, after: EXC_BAD_ACCESS (SIGSEGV)"};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(rows[i].substr(0, 16), idOf(g_files[i]));
    EXPECT_TRUE(std::regex_search(rows[i], std::regex(R"(^[0-9a-f]{16}  \d{4}-\d\d-\d\dT)")));
    EXPECT_NE(rows[i].find(expected[i]), std::string::npos);
  }
  // Only the fault's row is required to carry a source line.
  EXPECT_NE(rows[0].find("(facade_helper.cpp:"), std::string::npos) << "source line";

  // Naming the folder with -d must print exactly what the bundle name printed.
  ToolRun byFolder = reader({"-d", reportsDir()});
  EXPECT_EQ(byFolder.status, 0);
  EXPECT_EQ(byFolder.out, byName.out);

  ToolRun none = reader({"-b", "NoSuchProgram"});
  // A bundle with no reports folder fails with status 1 and a single line naming the missing
  // folder.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(lines(none.err).size(), 1u) << none.err;
  EXPECT_NE(none.err.find("/FRCrash/NoSuchProgram/Reports: No such file or directory"),
            std::string::npos)
      << none.err;
}

TEST_F(FRCrashReportTool, PrintsWhatTheProgramReadsBackInEveryForm) {
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(g_files[i]);
    // JSON: the document the program itself gets, frames named from the images.
    ToolRun json = reader({"--json", g_files[i]});
    ASSERT_EQ(json.status, 0) << json.err;
    // The printed JSON must decode to the very document the program read back.
    Value printed = FRJSONCodec::decode(json.out.data(), json.out.size(), 0);
    EXPECT_EQ(printed, g_readBack.at(i));
    EXPECT_NE(json.out.find("\"symbolicated_name\""), std::string::npos);

    // Apple-format text in each style: the filter's text of that document.
    for (const auto& [style, number] : {std::pair<const char*, int>{"", 3},
                                        {"=symbolicated", 3},
                                        {"=side-by-side", 2},
                                        {"=partial", 1},
                                        {"=0", 0}}) {
      SCOPED_TRACE(style);
      ToolRun apple = reader({std::string("--apple") + style, g_files[i]});
      ASSERT_EQ(apple.status, 0) << apple.err;
      std::string expected = FRCrashReportFilterAppleFmt(number).toAppleFormat(g_readBack.at(i));
      // The tool ends its output with a newline and the filter's text may not, so one is added
      // before comparing.
      if (expected.back() != '\n') expected += "\n";
      EXPECT_EQ(apple.out, expected);
    }
  }

  // Short form, by ID under the bundle name: the handler's crash and the first one, with lines.
  ToolRun latest = reader({"-b", "FacadeHelper", "latest"});
  ASSERT_EQ(latest.status, 0) << latest.err;
  // The last 6 characters of the third report's ID must pick the same report as latest, which is
  // the crash inside the handler.
  ToolRun byID = reader({"-b", "FacadeHelper", idOf(g_files[2]).substr(10)});
  EXPECT_EQ(byID.out, latest.out);
  // Looked up in the helper's source, so the expected line follows edits to it.
  const std::string segvLine = helperLineOf("*(volatile int*)nullptr = 42;");
  for (const std::string& expected :
       {std::string("The crash handler itself crashed while writing the report of an earlier "
                    "crash."),
        std::string("facade_fault_in_handler + "), std::string("The earlier crash:"),
        std::string("facade_crash_segv + "), segvLine,
        std::string("(its report was cut short by the second crash: no debug)"),
        std::string("\"scenario\":\"crash-in-handler\"")}) {
    EXPECT_NE(latest.out.find(expected), std::string::npos) << expected << "\n" << latest.out;
  }
  // Without the images' names: only what the crash recorded, no source lines.
  ToolRun crashNames = reader({"--crash-names", "-s", g_files[0]});
  ASSERT_EQ(crashNames.status, 0);
  // With --crash-names the symbol and offset come from the crash record alone, and no ".cpp:"
  // source line may appear.
  EXPECT_NE(crashNames.out.find("facade_crash_segv + 9"), std::string::npos) << crashNames.out;
  EXPECT_EQ(crashNames.out.find(".cpp:"), std::string::npos) << crashNames.out;

  // Several at once, blank-line separated, every one whole.
  ToolRun all = reader({"-b", "FacadeHelper", "-s", "all"});
  EXPECT_EQ(all.status, 0);
  for (const std::string& file : g_files) {
    // In all, each report is introduced by its own path and then a "  report:" line.
    EXPECT_NE(all.out.find(file + "\n  report:"), std::string::npos) << file;
  }
}

TEST_F(FRCrashReportTool, AMissingDamagedOrCutReportGivesOneLineAndFailure) {
  std::string good = readFile(g_files[0]);
  std::string dir = scratch().file("damaged");
  fnd::FileManager::defaultManager().createDirectoryAtPath(dir, true);
  auto withText = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    writeFile(path, text);
    return path;
  };
  std::string noUser = good;
  // Six characters are replaced, the quoted key without its colon, so "user": becomes "uxer": and
  // the report stays valid JSON with no user section.
  noUser.replace(noUser.find("\"user\":"), 6, "\"uxer\"");
  // bad-char.json swaps the crash object's opening brace (9 characters into "\"crash\": {") for
  // '#', and nul.json replaces the byte at index 100 with a NUL.
  struct Case {
    std::string path;
    std::string reason;  // the text after "frcrash-report: <path>: "
  } cases[] = {
      {dir + "/missing.json", "No such file or directory"},
      {dir, "not a report file"},
      {withText("empty.json", ""), "truncated: the file is empty"},
      {withText("half.json", good.substr(0, good.size() / 2)), "truncated: Incomplete data"},
      {withText("last-brace.json", good.substr(0, good.rfind('}'))), "truncated: Incomplete data"},
      {withText("trailing.json", good + "\n{\"report\": {}}\n"), "damaged: "},
      {withText("bad-char.json", std::string(good).replace(good.find("\"crash\": {") + 9, 1, "#")),
       "damaged: Invalid character"},
      {withText("nul.json", good.substr(0, 100) + std::string(1, '\0') + good.substr(101)),
       "damaged: the file holds NUL bytes"},
      {withText("not-a-report.json", "[1, 2, 3]"), "not a crash report"},
      {withText("version-2.json", "{\"report\": {\"version\": \"2.0.1\"}, \"crash\": {}}"),
       "report format version 2.0.1 cannot be read"},
      {withText("no-user.json", noUser), "incomplete: the report has no \"user\" section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every output form must fail alike: status 1, nothing on standard output, and one error line
    // made of the tool's name, the path and the reason.
    for (const char* form : {"-s", "-j", "-a", "-l"}) {
      ToolRun run = reader({form, c.path});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "") << "nothing of a damaged report is printed";
      // ASSERT, so an error of several lines stops the case before the prefix check.
      ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
      std::string prefix = "frcrash-report: " + c.path + ": " + c.reason;
      EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    }
  }

  // Among good ones: the good ones are printed whole, the damaged one is named, and the run fails.
  std::string folder = scratch().file("mixed");
  fnd::FileManager::defaultManager().createDirectoryAtPath(folder, true);
  writeFile(folder + "/App-report-0000000000000001.json", good);
  // This copy is cut at 2000 bytes, so its error gives offset 2000 and a size of 2000 bytes.
  writeFile(folder + "/App-report-0000000000000002.json", good.substr(0, 2000));
  writeFile(folder + "/App-report-0000000000000003.json", readFile(g_files[1]));
  for (const char* form : {"-l", "-s"}) {
    // The two good reports are printed whole, the cut one is named once, and the run still fails.
    ToolRun run = reader({"-d", folder, form, "all"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "frcrash-report: " + folder +
                           "/App-report-0000000000000002.json: truncated: Incomplete data "
                           "(offset 2000), 2000 bytes\n");
    EXPECT_NE(run.out.find("facade_crash_segv"), std::string::npos);
    EXPECT_NE(run.out.find("facade_crash_throw"), std::string::npos);
  }
  ToolRun list = reader({"-d", folder});
  EXPECT_EQ(list.status, 1);
  // The list without a form still shows the two good reports, and still fails.
  EXPECT_EQ(lines(list.out).size(), 2u);
}

TEST_F(FRCrashReportTool, CommandLine) {
  ToolRun help = reader({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"-b, --bundle NAME", "-d, --dir DIR", "-l, --list", "-s, --short",
                             "-j, --json", "-a, --apple[=STYLE]", "--crash-names",
                             "--debug-dir DIR", "-v, --verbose", "-h, --help", "Exit status"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Usage errors end with status 2; a well-formed request that finds no report ends with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "frcrash-report: name a report file"},
      {{"--frobnicate", "x.json"}, 2, "frcrash-report: unknown option --frobnicate"},
      {{"-b", "A", "-d", "B"}, 2, "frcrash-report: give -b or -d, not both"},
      {{"-s", "-j", "x.json"}, 2, "frcrash-report: give one of -l, -s, -j and -a"},
      {{"--apple=fancy", "x.json"}, 2, "frcrash-report: unknown Apple-format style \"fancy\""},
      {{"-b"}, 2, "frcrash-report: option -b needs a value"},
      {{"-b", "FacadeHelper", "ffffffff"},
       1,
       "frcrash-report: " + reportsDir() + "/ffffffff: no stored report has this ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ToolRun run = reader(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << run.err;
  }
}

TEST_F(FRCrashReportTool, IsInstalledWithTheLibrary) {
  std::string prefix = scratch().file("prefix");
  // cmake --install copies the build into a scratch prefix. The installed program is then run with
  // the same cache folder and must list exactly what the built one lists.
  testsupport::ChildOutcome install =
      testsupport::runChild("/usr/bin/env", {"cmake", "--install", BUILD_DIR, "--prefix", prefix},
                            testsupport::capturing(testsupport::Capture::OutputAndError, 300));
  ASSERT_EQ(install.status(), 0) << install.output;
  ToolRun installed = runProgram(prefix + "/bin/frcrash-report", {"-b", "FacadeHelper"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, reader({"-b", "FacadeHelper"}).out);
}

}  // namespace
