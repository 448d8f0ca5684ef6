// Real crashes through the facade: facade_helper installs the crash library with FRCrash under a
// private cache directory and crashes; a second run of the same program reads the reports back
// through the facade (fixed up and decoded) and writes them out for the checks here.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

class FacadeCrashTest : public ::testing::Test {
 protected:
  testsupport::ChildOutcome run(const std::vector<std::string>& args, int maxReports = 10) {
    std::vector<std::string> all = {dir_.path(), std::to_string(maxReports)};
    all.insert(all.end(), args.begin(), args.end());
    testsupport::ChildOutcome outcome = testsupport::runChild(FACADE_HELPER_PATH, all);
    EXPECT_FALSE(outcome.hung) << outcome.output;
    return outcome;
  }

  // A second launch that reads everything back through the facade.
  Value read(std::string* output = nullptr, int maxReports = 10) {
    std::string out = dir_.file("read.json");
    testsupport::ChildOutcome outcome = run({"read", out}, maxReports);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    if (output != nullptr) *output = outcome.output;
    std::string text = testsupport::readFile(out);
    return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  }

  std::string reportsDir() const { return dir_.path() + "/FRCrash/FacadeHelper/Reports"; }
  std::vector<fs::path> reportFiles() const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(reportsDir())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  testsupport::ScratchDir dir_;
};

std::vector<std::string> keysOf(const Value& dictionary) {
  return dictionary.keys();
}

// The symbol names of a thread's backtrace.
std::vector<std::string> frames(const Value& thread) {
  std::vector<std::string> names;
  for (const Value& frame : thread["backtrace"]["contents"].elements()) {
    names.push_back(frame["symbol_name"].string());
  }
  return names;
}

Value crashedThread(const Value& crash) {
  if (crash.contains("crashed_thread")) return crash["crashed_thread"];
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool logHas(const Value& report, const std::string& text) {
  for (const Value& line : report["debug"]["console_log"].elements()) {
    if (line.string().find(text) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string> kStandardSections = {"report", "binary_images", "process", "system",
                                                    "crash",  "user",          "debug"};

struct CrashKind {
  const char* kind;
  int termSignal;  // 0: the program goes on and exits normally
  const char* errorType;
  const char* crashingFunction;
};

TEST_F(FacadeCrashTest, EveryKindOfCrashLeavesAReportThatReadsBackWhole) {
  const CrashKind kinds[] = {
      {"segv", SIGSEGV, "mach", "facade_crash_segv"},
      {"abort", SIGABRT, "signal", "facade_crash_abort"},
      {"cpp-exception", SIGABRT, "cpp_exception", "facade_crash_throw"},
      {"user-fatal", SIGABRT, "user", "facade_crash_user"},
      {"user-nonfatal", 0, "user", "facade_crash_user"},
      {"stack-overflow", SIGSEGV, "mach", "facade_crash_recurse"},
  };
  for (const CrashKind& k : kinds) {
    SCOPED_TRACE(k.kind);
    testsupport::ChildOutcome crashed = run({"crash", k.kind});
    EXPECT_EQ(crashed.termSignal, k.termSignal) << crashed.output;
    if (k.termSignal == 0) {
      EXPECT_EQ(crashed.exitCode, 0);
      EXPECT_NE(crashed.output.find("went on after user-nonfatal"), std::string::npos);
    }

    Value all = read();
    ASSERT_EQ(all["reports"].count(), 1u) << all.description().substr(0, 2000);
    Value report = all["reports"].at(0);
    EXPECT_EQ(keysOf(report), kStandardSections);
    Value error = report["crash"]["error"];
    EXPECT_EQ(error["type"].string(), k.errorType);
    std::vector<std::string> names = frames(crashedThread(report["crash"]));
    EXPECT_TRUE(contains(names, k.crashingFunction)) << ::testing::PrintToString(names);
    if (std::string(k.kind) != "stack-overflow") {
      // The overflowing recursion fills the whole walk before it gets back this far.
      EXPECT_TRUE(contains(names, "facade_crash_entry")) << ::testing::PrintToString(names);
      EXPECT_TRUE(contains(names, "main")) << ::testing::PrintToString(names);
    }
    // User info first, then what the crash-notify callback wrote at crash time.
    Value user = report["user"];
    EXPECT_EQ(keysOf(user),
              (std::vector<std::string>{"scenario", "tag", "notify_member", "notify_number"}));
    EXPECT_EQ(user["scenario"].string(), k.kind);
    EXPECT_EQ(user["notify_member"].string(), "written at crash time");
    EXPECT_EQ(user["notify_number"].integerValue(), 42);
    EXPECT_TRUE(logHas(report, std::string("facade_helper is about to crash: ") + k.kind));

    if (std::string(k.errorType) == "cpp_exception") {
      EXPECT_EQ(error["cpp_exception"]["name"].string(), "std::runtime_error");
      EXPECT_EQ(error["reason"].string(), "facade test exception");
    }
    if (std::string(k.errorType) == "user") {
      EXPECT_EQ(error["user_reported"]["name"].string(), "FacadeUserError");
      EXPECT_EQ(error["user_reported"]["backtrace"],
                Value::array({Value("frame one"), Value("frame two")}));
    }
    std::error_code ignored;
    fs::remove_all(reportsDir(), ignored);
  }
}

// glibc says why it aborts (a failed assertion, a heap or a fortify check) before it raises
// SIGABRT; that text is the report's reason, and a plain abort() still has none.
TEST_F(FacadeCrashTest, AnAbortThatGlibcAnnouncesCarriesItsMessageAsTheReason) {
  struct Case {
    const char* kind;
    std::vector<std::string> reasonParts;  // all in the reason, in this order
  } const cases[] = {
      {"assert",
       {"abort_kinds.cpp:", "facade_abort_assert",
        "Assertion `value == 7 && \"the value must be seven\"' failed."}},
      {"double-free", {"free(): double free detected in tcache 2"}},
      {"fortify", {"*** buffer overflow detected ***: terminated"}},
      {"abort", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::ChildOutcome crashed = run({"crash", c.kind});
    EXPECT_EQ(crashed.termSignal, SIGABRT) << crashed.output;
    Value all = read();
    ASSERT_EQ(all["reports"].count(), 1u) << all.description().substr(0, 2000);
    Value error = all["reports"].at(0)["crash"]["error"];
    EXPECT_EQ(error["type"].string(), "signal");
    EXPECT_EQ(error["signal"]["name"].string(), "SIGABRT");
    // A signal the process raised has no fault address (the kernel's record holds the sender's
    // process ID in that place).
    EXPECT_EQ(error["address"].integerValue(), 0);
    if (c.reasonParts.empty()) {
      EXPECT_FALSE(error.contains("reason")) << error["reason"].description();
    } else {
      std::string reason = error["reason"].string();
      size_t at = 0;
      for (const std::string& part : c.reasonParts) {
        at = reason.find(part, at);
        EXPECT_NE(at, std::string::npos) << "\"" << part << "\" not in: " << reason;
        if (at == std::string::npos) break;
      }
      // The line glibc printed, without its line feed.
      EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
      EXPECT_NE(crashed.output.find(reason), std::string::npos) << crashed.output;
    }
    // The frame that aborted is named.
    std::vector<std::string> names = frames(crashedThread(all["reports"].at(0)["crash"]));
    EXPECT_TRUE(contains(names, "facade_crash_entry")) << ::testing::PrintToString(names);
    std::error_code ignored;
    fs::remove_all(reportsDir(), ignored);
  }
}

// The crash library's lines ("Writing crash report to ...") can be quieted from outside the
// program: FRCRASH_LOG_LEVEL is read when the facade is made, and the crash handler obeys it.
TEST_F(FacadeCrashTest, TheLogLevelFromTheEnvironmentQuietsTheLinesOfACrash) {
  struct Case {
    const char* level;
    bool infoShown;
  } const cases[] = {{"info", true}, {"error", false}, {"none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    testsupport::ChildOptions options;
    options.environment = {std::string("FRCRASH_LOG_LEVEL=") + c.level};
    testsupport::ChildOutcome crashed =
        testsupport::runChild(FACADE_HELPER_PATH, {dir_.path(), "10", "crash", "segv"}, options);
    EXPECT_EQ(crashed.termSignal, SIGSEGV) << crashed.output;
    EXPECT_EQ(crashed.output.find("Writing crash report to") != std::string::npos, c.infoShown)
        << crashed.output;
    EXPECT_EQ(crashed.output.find("facade_helper is about to crash") != std::string::npos,
              c.infoShown)
        << crashed.output;
    if (!c.infoShown) EXPECT_EQ(crashed.output.find("INFO "), std::string::npos) << crashed.output;
    // The report is written all the same.
    EXPECT_EQ(reportFiles().size(), 1u);
    std::error_code ignored;
    fs::remove_all(reportsDir(), ignored);
  }
  // A value that names no level is said to be one, and changes nothing.
  testsupport::ChildOptions options;
  options.environment = {"FRCRASH_LOG_LEVEL=loud"};
  testsupport::ChildOutcome crashed =
      testsupport::runChild(FACADE_HELPER_PATH, {dir_.path(), "10", "crash", "segv"}, options);
  EXPECT_NE(crashed.output.find("FRCRASH_LOG_LEVEL"), std::string::npos) << crashed.output;
  EXPECT_NE(crashed.output.find("Writing crash report to"), std::string::npos) << crashed.output;
}

// Calls in the wrong order each get an answer that says what to do, and change nothing they
// should not: the stored report stays, the monitors stay as the first install left them.
TEST_F(FacadeCrashTest, CallsInTheWrongOrderAreAnsweredAndChangeNothing) {
  EXPECT_EQ(run({"crash", "segv"}).termSignal, SIGSEGV);
  ASSERT_EQ(reportFiles().size(), 1u);
  std::string out = dir_.file("misuse.json");
  testsupport::ChildOutcome outcome = run({"misuse", out});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  std::string text = testsupport::readFile(out);
  Value answers = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  const std::string& log = outcome.output;
  auto logged = [&log](const std::string& line) { return log.find(line) != std::string::npos; };

  // Sending before install: an error that names install(), and the stored report is kept.
  Value send = answers["sendBeforeInstall"];
  EXPECT_FALSE(send["completed"].boolValue()) << send.description();
  EXPECT_NE(send["error"].string().find("call install()"), std::string::npos) << send.description();
  EXPECT_TRUE(logged("Crash reports not sent: crash reporting is not installed")) << log;
  // Reporting or reading before install: refused, and said so.
  EXPECT_FALSE(answers["userExceptionBeforeInstall"].boolValue());
  EXPECT_TRUE(
      logged("Exception not recorded: crash reporting is not installed; call install() "
             "before reportUserException"))
      << log;
  EXPECT_EQ(answers["reportsBeforeInstall"].integerValue(), 0);
  EXPECT_TRUE(logged("No reports read: crash reporting is not installed; call install() first"))
      << log;

  // A second install of the same facade changes nothing and says so; it still answers true.
  EXPECT_TRUE(answers["install"].boolValue());
  int active = int(answers["activeAfterInstall"].integerValue());
  EXPECT_EQ(answers["monitoringAfterInstall"].integerValue(), active);
  EXPECT_TRUE(answers["secondInstall"].boolValue());
  EXPECT_EQ(answers["activeAfterSecondInstall"].integerValue(), active);
  EXPECT_EQ(answers["monitoringAfterSecondInstall"].integerValue(), active);
  EXPECT_TRUE(
      logged("install() called again: crash reporting is already installed; nothing "
             "changed"))
      << log;

  // A second facade neither changes the installed one's monitors nor installs.
  EXPECT_EQ(answers["activeAfterSecondFacade"].integerValue(), active);
  EXPECT_FALSE(answers["secondFacadeInstall"].boolValue());
  EXPECT_TRUE(
      logged("install() refused: crash reporting is already installed by another FRCrash "
             "object"))
      << log;
  EXPECT_EQ(answers["activeAfterSecondFacadeSettings"].integerValue(), active);

  // The bundle name names the folder and files: it cannot change under an installed store.
  EXPECT_EQ(answers["bundleNameAfterInstall"].string(), "FacadeHelper");
  EXPECT_TRUE(logged("setBundleName(\"Renamed\") refused: set the bundle name before install()"))
      << log;

  // After install the stored report is there to send (no sink here), and reporting works.
  send = answers["sendAfterInstall"];
  EXPECT_EQ(send["count"].integerValue(), 1) << send.description();
  EXPECT_EQ(send["error"].string(), "No sink set. Crash reports not sent.");
  EXPECT_TRUE(answers["userExceptionAfterInstall"].boolValue());
  EXPECT_EQ(reportFiles().size(), 2u);
}

TEST_F(FacadeCrashTest, ACrashInTheCrashNotifyCallbackLeavesARecrashReportWithTheFirstInside) {
  testsupport::ChildOutcome crashed = run({"crash", "crash-in-handler"});
  EXPECT_EQ(crashed.termSignal, SIGSEGV) << crashed.output;

  Value all = read();
  ASSERT_EQ(all["reports"].count(), 1u);
  Value report = all["reports"].at(0);
  EXPECT_EQ(keysOf(report), (std::vector<std::string>{"recrash_report", "report", "crash"}));
  std::vector<std::string> second = frames(crashedThread(report["crash"]));
  EXPECT_TRUE(contains(second, "facade_fault_in_handler")) << ::testing::PrintToString(second);
  EXPECT_TRUE(contains(second, "frcrash_handleCrashEvent")) << ::testing::PrintToString(second);
  // The first report, cut where the second crash struck (inside "user") and closed.
  Value first = report["recrash_report"];
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"report", "binary_images", "process", "system",
                                                     "crash", "user"}));
  std::vector<std::string> names = frames(crashedThread(first["crash"]));
  EXPECT_TRUE(contains(names, "facade_crash_segv")) << ::testing::PrintToString(names);
  EXPECT_EQ(first["user"]["scenario"].string(), "crash-in-handler");
}

TEST_F(FacadeCrashTest, StatisticsAndSystemInformationAcrossThreeLaunches) {
  EXPECT_EQ(run({"launch"}).exitCode, 0);
  EXPECT_EQ(run({"crash", "segv"}).termSignal, SIGSEGV);
  Value all = read();

  Value stats = all["stats"];
  EXPECT_TRUE(stats["crashedLastLaunch"].boolValue()) << stats.description();
  EXPECT_EQ(stats["launchesSinceLastCrash"].integerValue(), 1);
  EXPECT_EQ(stats["sessionsSinceLaunch"].integerValue(), 1);
  ASSERT_EQ(all["reports"].count(), 1u);
  // The crashed launch was the second since the last crash.
  Value crashedStats = all["reports"].at(0)["system"]["application_stats"];
  EXPECT_EQ(crashedStats["launches_since_last_crash"].integerValue(), 2)
      << crashedStats.description();

  EXPECT_EQ(all["basePath"].string(), dir_.path() + "/FRCrash/FacadeHelper");
  for (const char* file : {"Data/CrashState.json", "Data/ConsoleLog.txt", "Reports"}) {
    EXPECT_TRUE(fs::exists(dir_.path() + "/FRCrash/FacadeHelper/" + file)) << file;
  }
  Value system = all["systemInfo"];
  EXPECT_EQ(system["systemName"].string(), "Linux");
  EXPECT_EQ(system["bundleName"].string(), "FacadeHelper");
  EXPECT_EQ(system["bundleID"].string(), "com.example.FacadeHelper");
  EXPECT_EQ(system["bundleShortVersion"].string(), "1.7");
  EXPECT_EQ(system["cpuArchitecture"].string(), "x86_64");
  EXPECT_GT(system["processID"].integerValue(), 0);
  EXPECT_GT(system["memorySize"].integerValue(), 0);
  // Keys in their fixed order (texts only where known).
  const std::vector<std::string> order = {
      "systemName",      "systemVersion",   "machine",
      "model",           "kernelVersion",   "osVersion",
      "isJailbroken",    "bootTime",        "appStartTime",
      "executablePath",  "executableName",  "bundleID",
      "bundleName",      "bundleVersion",   "bundleShortVersion",
      "appID",           "cpuArchitecture", "cpuType",
      "cpuSubType",      "binaryCPUType",   "binaryCPUSubType",
      "timezone",        "processName",     "processID",
      "parentProcessID", "deviceAppHash",   "buildType",
      "storageSize",     "memorySize",      "freeMemory",
      "usableMemory"};
  std::vector<std::string> expected;
  for (const std::string& key : order) {
    if (system.contains(key)) expected.push_back(key);
  }
  EXPECT_EQ(keysOf(system), expected);
  EXPECT_GE(expected.size(), 25u);
}

TEST_F(FacadeCrashTest, ATruncatedReportIsSkippedWithTheErrorLoggedAndStaysOnDisk) {
  EXPECT_EQ(run({"crash", "segv", "first"}).termSignal, SIGSEGV);
  EXPECT_EQ(run({"crash", "segv", "second"}).termSignal, SIGSEGV);
  std::vector<fs::path> files = reportFiles();
  ASSERT_EQ(files.size(), 2u);
  uintmax_t half = fs::file_size(files[0]) / 2;
  fs::resize_file(files[0], half);

  std::string output;
  Value all = read(&output);
  ASSERT_EQ(all["reports"].count(), 1u);
  EXPECT_EQ(all["reports"].at(0)["user"]["tag"].string(), "second");
  EXPECT_EQ(all["reportCount"].integerValue(), 2);
  std::string name = files[0].filename().string();
  std::string id = name.substr(name.find("-report-") + 8, 16);
  while (id.size() > 1 && id[0] == '0') id.erase(0, 1);
  EXPECT_NE(output.find("Failed to fixup report ID " + id), std::string::npos) << output;
  ASSERT_TRUE(fs::exists(files[0]));
  EXPECT_EQ(fs::file_size(files[0]), half);
}

// Without its folders every later crash would be lost in silence: install says so instead. A
// regular file where a folder must go stops root as well as anyone else; permission bits stop
// everyone but root.
TEST_F(FacadeCrashTest, InstallFailsWithTheReasonLoggedWhenItsFoldersCannotBeMade) {
  const std::string base = dir_.path() + "/FRCrash/FacadeHelper";
  struct Case {
    const char* name;
    std::string cacheDir;  // given to the helper as its cache folder
    std::string blocked;   // made a regular file (or, with readOnly, a read-only folder)
    bool readOnly;
  } const cases[] = {
      {"the cache folder is a file", dir_.file("cache-file"), dir_.file("cache-file"), false},
      {"Reports is a file", dir_.path(), base + "/Reports", false},
      {"Data is a file", dir_.path(), base + "/Data", false},
      {"Reports is read-only", dir_.path(), base + "/Reports", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readOnly && geteuid() == 0) continue;  // root writes into read-only folders
    std::error_code ignored;
    fs::remove_all(dir_.file("FRCrash"), ignored);
    fs::remove(dir_.file("cache-file"), ignored);
    fs::create_directories(fs::path(c.blocked).parent_path());
    if (c.readOnly) {
      fs::create_directories(c.blocked);
      fs::permissions(c.blocked, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      testsupport::writeFile(c.blocked, "in the way\n");
    }
    testsupport::ChildOutcome outcome =
        testsupport::runChild(FACADE_HELPER_PATH, {c.cacheDir, "5", "launch"});
    EXPECT_EQ(outcome.exitCode, 4) << outcome.output;  // install() answered false
    EXPECT_NE(outcome.output.find(c.blocked), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("Crash reporting not installed"), std::string::npos)
        << outcome.output;
    if (c.readOnly) fs::permissions(c.blocked, fs::perms::owner_all);
  }
  // With its folders in place, install answers true.
  std::error_code ignored;
  fs::remove_all(dir_.file("FRCrash"), ignored);
  EXPECT_EQ(run({"launch"}).exitCode, 0);
}

TEST_F(FacadeCrashTest, TheStoreKeepsAtMostMaxReportCountReports) {
  for (const char* tag : {"1", "2", "3", "4"}) {
    EXPECT_EQ(run({"crash", "segv", tag}, 2).termSignal, SIGSEGV);
    // Each launch keeps the newest two and adds its own.
    EXPECT_LE(reportFiles().size(), 3u);
  }
  Value all = read(nullptr, 2);
  ASSERT_EQ(all["reports"].count(), 2u);
  EXPECT_EQ(all["reports"].at(0)["user"]["tag"].string(), "3");
  EXPECT_EQ(all["reports"].at(1)["user"]["tag"].string(), "4");

  // Non-fatal reports of one long run do not pile up until the next launch.
  EXPECT_EQ(run({"user", "5"}, 2).exitCode, 0);
  EXPECT_EQ(reportFiles().size(), 2u);
}

// A burst of non-fatal reports must not push out the crash of the launch before, which has not
// been sent yet: the reports this run made itself (non-fatal all, as it is still running) go
// first. Only beyond them do the oldest reports go.
TEST_F(FacadeCrashTest, NonFatalReportsArePrunedBeforeThePreviousLaunchsCrash) {
  EXPECT_EQ(run({"crash", "segv", "fatal"}, 3).termSignal, SIGSEGV);
  EXPECT_EQ(run({"user", "6"}, 3).exitCode, 0);
  Value all = read(nullptr, 3);
  ASSERT_EQ(all["reports"].count(), 3u);
  Value oldest = all["reports"].at(0);
  EXPECT_EQ(oldest["user"]["tag"].string(), "fatal") << oldest["user"].description();
  EXPECT_EQ(oldest["crash"]["error"]["type"].string(), "mach");
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(all["reports"].at(i)["crash"]["error"]["type"].string(), "user");
  }

  // Fatal reports of earlier launches beyond the count still go, oldest first.
  EXPECT_EQ(run({"crash", "segv", "second"}, 3).termSignal, SIGSEGV);
  EXPECT_EQ(run({"crash", "segv", "third"}, 3).termSignal, SIGSEGV);
  EXPECT_EQ(run({"launch"}, 1).exitCode, 0);
  all = read(nullptr, 1);
  ASSERT_EQ(all["reports"].count(), 1u);
  EXPECT_EQ(all["reports"].at(0)["user"]["tag"].string(), "third");
}

}  // namespace
