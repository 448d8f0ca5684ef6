/*
 * Exercises the process-wide crash report store through its C interface: initialisation over a
 * prepared reports folder, pruning to a maximum count, listing IDs, handing out the next report
 * path, and adding, reading and deleting reports. Each test creates a fresh temporary root. Tests
 * write report files by hand, in the same name form the store uses, so that initialisation finds
 * them as an earlier launch would have left them. The maximum is reset to 5 before each test
 * because it belongs to the store, and one test lowers it.
 */
#include "FRCrash/Recording/FRCrashReportStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The store is process-wide; each test gets a fresh directory and re-initialises it.
class ReportStoreTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in place and returns null on failure. The reports folder sits two
  // levels below the root and is not created here, so a test that writes no file starts without
  // it.
  void SetUp() override {
    char tmpl[] = "/tmp/frcrs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    reports_ = root_ / "a" / "Reports";
    frcrs_setMaxReportCount(5);
  }
  // Removes the whole temporary tree, including any report files the store created in it.
  void TearDown() override { fs::remove_all(root_); }

  // Creates the folder on demand so that files can be placed before initialisation. The default
  // content "{}" is only filler.
  void write(const std::string& name, const std::string& content = "{}") {
    fs::create_directories(reports_);
    std::ofstream(reports_ / name) << content;
  }
  // Gives the store's report name form: application name, "-report-", then the ID as 16
  // zero-padded lowercase hex digits and ".json". For example, ("App", 7) gives
  // App-report-0000000000000007.json. The application name passes through %s as plain text.
  static std::string reportName(const char* app, uint64_t id) {
    char name[100];
    snprintf(name, sizeof(name), "%s-report-%016llx.json", app, (unsigned long long)id);
    return name;
  }
  // directory_iterator throws if the folder is missing, so call this only after the folder exists.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(reports_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path reports_;
};

// Initialising over a missing folder creates it. Listing into a four-slot buffer writes nothing
// and returns 0.
TEST_F(ReportStoreTest, InitialisingCreatesTheMissingDirectoryAndCountsNothing) {
  frcrs_initialize("App", reports_.c_str());
  EXPECT_TRUE(fs::is_directory(reports_));
  EXPECT_EQ(frcrs_getReportCount(), 0);
  int64_t ids[4];
  EXPECT_EQ(frcrs_getReportIDs(ids, 4), 0);
}

// Seven reports with IDs 1 to 7 are written out of order under a maximum of 5. Initialisation
// deletes the two lowest IDs, 1 and 2, whatever the write order, and lists the rest in ascending
// order.
TEST_F(ReportStoreTest, PruningKeepsTheNewestReportsAndIgnoresForeignFiles) {
  for (uint64_t id : {7, 3, 5, 1, 6, 2, 4}) write(reportName("App", id));
  // Not reports of this store: other applications, other suffixes, no number, a zero ID, a name
  // that only starts like a report.
  for (const char* other :
       {"Other-report-0000000000000001.json", "App-report-0000000000000009.txt", "App-report-.json",
        "App-report-0000000000000000.json", "App-report-00000000000000zz.json",
        "App-report-01.json.tmp", "notes.txt"}) {
    write(other);
  }
  frcrs_initialize("App", reports_.c_str());
  EXPECT_EQ(frcrs_getReportCount(), 5);
  std::vector<int64_t> ids(10);
  ASSERT_EQ(frcrs_getReportIDs(ids.data(), 10), 5);
  ids.resize(5);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_FALSE(fs::exists(reports_ / reportName("App", 1)));
  EXPECT_FALSE(fs::exists(reports_ / reportName("App", 2)));
  EXPECT_TRUE(fs::exists(reports_ / "notes.txt"));
  // A zero ID does not count as a report, so pruning leaves that file in place, just as it leaves
  // notes.txt.
  EXPECT_TRUE(fs::exists(reports_ / "App-report-0000000000000000.json"));

  // Deletes every file in the folder, foreign ones included, but keeps the folder itself.
  frcrs_deleteAllReports();
  EXPECT_TRUE(fs::is_directory(reports_));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(frcrs_getReportCount(), 0);
}

// The percent signs must match literally. The file with hex ID 0x2a is listed; the one whose ID
// part is not hex is not listed.
TEST_F(ReportStoreTest, AnApplicationNameWithFormatCharactersIsPlainText) {
  write(reportName("%s%n%x", 0x2a));
  write("%s%n%x-report-zz.json");
  frcrs_initialize("%s%n%x", reports_.c_str());
  int64_t ids[4];
  ASSERT_EQ(frcrs_getReportIDs(ids, 4), 1);
  EXPECT_EQ(ids[0], 0x2a);
}

// The name begins every report's file name: one with "/" (or a control character) still names a
// file in the reports folder.
TEST_F(ReportStoreTest, AnApplicationNameWithSlashesNamesFilesInTheReportsFolder) {
  // Here "/" and "\n" each become "-". So "a/../b\n" gives "a-..-b-", and the "-report-" that
  // follows makes the double dash.
  frcrs_initialize("a/../b\n", reports_.c_str());
  char path[FRCRS_MAX_PATH_LENGTH];
  frcrs_getNextCrashReportPath(path);
  fs::path report(path);
  EXPECT_EQ(report.parent_path(), reports_);
  EXPECT_EQ(report.filename().string().rfind("a-..-b--report-", 0), 0u) << path;
}

// With three reports and room for two, two IDs come back in ascending order. A capacity of 0
// returns 0.
TEST_F(ReportStoreTest, ListingWithSmallCapacityReturnsThatManySorted) {
  for (uint64_t id : {30, 10, 20}) write(reportName("App", id));
  frcrs_initialize("App", reports_.c_str());
  int64_t ids[2] = {0, 0};
  ASSERT_EQ(frcrs_getReportIDs(ids, 2), 2);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_EQ(frcrs_getReportIDs(ids, 0), 0);
}

// Setting the maximum does not prune by itself: the count stays 3 until the next initialisation,
// which keeps only the newest ID, 3.
TEST_F(ReportStoreTest, ASmallerMaximumTakesEffectAtTheNextInitialisation) {
  for (uint64_t id : {1, 2, 3}) write(reportName("App", id));
  frcrs_initialize("App", reports_.c_str());
  frcrs_setMaxReportCount(1);
  EXPECT_EQ(frcrs_getReportCount(), 3);
  frcrs_initialize("App", reports_.c_str());
  EXPECT_EQ(files(), (std::set<std::string>{reportName("App", 3)}));
  frcrs_setMaxReportCount(-4);  // treated as 0: everything goes, nothing breaks
  frcrs_initialize("App", reports_.c_str());
  EXPECT_EQ(frcrs_getReportCount(), 0);
}

// Two successive calls give IDs that differ by exactly 1, both formatted as 16 hex digits followed
// by ".json".
TEST_F(ReportStoreTest, NextPathsAreConsecutiveAndTimeBased) {
  frcrs_initialize("App", reports_.c_str());
  char first[FRCRS_MAX_PATH_LENGTH];
  char second[FRCRS_MAX_PATH_LENGTH];
  frcrs_getNextCrashReportPath(first);
  frcrs_getNextCrashReportPath(second);
  std::string prefix = (reports_ / "App-report-").string();
  ASSERT_EQ(std::string(first).rfind(prefix, 0), 0u) << first;
  std::string hex1 = std::string(first).substr(prefix.size(), 16);
  std::string hex2 = std::string(second).substr(prefix.size(), 16);
  EXPECT_EQ(std::string(first).substr(prefix.size() + 16), ".json");
  uint64_t id1 = std::stoull(hex1, nullptr, 16);
  EXPECT_EQ(std::stoull(hex2, nullptr, 16), id1 + 1);
  // The ID counts from the start time: years since 1900 times 32149440, in the top bits.
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  // Shifting off the low 23 bits leaves the time base. The bounds allow a step of 87840 either
  // side of the value computed from today's year and day of the year.
  uint64_t base = id1 >> 23;
  EXPECT_GE(base, (uint64_t)t.tm_year * 32149440 + (uint64_t)t.tm_yday * 87840 - 87840);
  EXPECT_LE(base, (uint64_t)t.tm_year * 32149440 + (uint64_t)t.tm_yday * 87840 + 87840);
}

// A 480-character folder name under the root leaves no room for the report name. The buffer is
// filled with 'x' first, so the empty-string check proves the function wrote a terminator rather
// than leaving the buffer as it was. Adding a user report then fails with ID 0.
TEST_F(ReportStoreTest, ATooLongDirectoryGivesNoPathRatherThanACutOne) {
  std::string longDir = (root_ / std::string(480, 'd')).string();
  frcrs_initialize("App", longDir.c_str());
  char path[FRCRS_MAX_PATH_LENGTH];
  memset(path, 'x', sizeof(path));
  frcrs_getNextCrashReportPath(path);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(frcrs_addUserReport("{}", 2), 0);
}

// The body holds an embedded NUL. The file keeps every byte, but the text read back ends at the
// NUL as a C string. umask(022) returns the previous mask, which is the one the file was created
// under, so the expected mode is 0644 less that mask.
TEST_F(ReportStoreTest, UserReportsRoundTripExactly) {
  frcrs_initialize("App", reports_.c_str());
  std::string body = "{\"a\":1}";
  body.push_back('\0');
  body += "tail";
  int64_t id = frcrs_addUserReport(body.data(), (int)body.size());
  ASSERT_GT(id, 0);
  EXPECT_EQ(frcrs_getReportCount(), 1);
  char* text = frcrs_readReport(id);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "{\"a\":1}");
  free(text);
  std::ifstream in(reports_ / reportName("App", (uint64_t)id), std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, body);
  EXPECT_EQ(fs::status(reports_ / reportName("App", (uint64_t)id)).permissions() & fs::perms::all,
            fs::perms(0644) & ~fs::perms(umask(022)) & fs::perms::all);

  int64_t next = frcrs_addUserReport("{}", 2);
  EXPECT_EQ(next, id + 1);
  // An unknown ID and ID 0 both read as null.
  EXPECT_EQ(frcrs_readReport(id + 100), nullptr);
  EXPECT_EQ(frcrs_readReport(0), nullptr);
}

// The folder disappears after initialisation. Adding then fails, returns 0 and counts nothing.
TEST_F(ReportStoreTest, AFailedUserReportGivesNoIDAndLeavesNoFile) {
  frcrs_initialize("App", reports_.c_str());
  fs::remove_all(reports_);  // the directory vanished after initialisation
  EXPECT_EQ(frcrs_addUserReport("{}", 2), 0);
  EXPECT_EQ(frcrs_getReportCount(), 0);
}

// The body is 2,000,010 bytes with digits in its first ten. Reading returns only the last
// 2,000,000 bytes, so the text starts with 'x' rather than '0'.
TEST_F(ReportStoreTest, AnOversizedReportIsReadAsItsLastTwoMillionBytes) {
  frcrs_initialize("App", reports_.c_str());
  std::string big(2000010, 'x');
  big.replace(0, 10, "0123456789");
  int64_t id = frcrs_addUserReport(big.data(), (int)big.size());
  ASSERT_GT(id, 0);
  char* text = frcrs_readReport(id);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 2000000u);
  EXPECT_EQ(text[0], 'x');
  free(text);
}

}  // namespace

namespace {

// A second launch within the same second as the first takes the same time-based base; its
// reports must not land on the first launch's paths.
TEST_F(ReportStoreTest, ALaunchInTheSameSecondContinuesAboveTheStoredReports) {
  // Two initialisations in a row fall in the same second. The next path must not point at the
  // first launch's file, and new IDs must rise above it.
  frcrs_initialize("App", reports_.c_str());
  int64_t first = frcrs_addUserReport("{\"launch\":1}", 12);
  frcrs_initialize("App", reports_.c_str());
  char path[FRCRS_MAX_PATH_LENGTH];
  frcrs_getNextCrashReportPath(path);
  EXPECT_FALSE(fs::exists(path)) << path;
  int64_t second = frcrs_addUserReport("{\"launch\":2}", 12);
  EXPECT_GT(second, first);
  char* text = frcrs_readReport(first);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "{\"launch\":1}");
  free(text);
  EXPECT_EQ(frcrs_getReportCount(), 2);
}

// Deleting an already deleted report still returns true, while ID 0 returns false. pruneReports
// applies a lowered maximum without reinitialising, keeps the newest report c and leaves the
// foreign notes.txt alone.
TEST_F(ReportStoreTest, SingleReportsAreDeletedAndPruningRunsOnRequest) {
  write("notes.txt", "kept");
  frcrs_initialize("App", reports_.c_str());
  int64_t a = frcrs_addUserReport("{}", 2);
  int64_t b = frcrs_addUserReport("{}", 2);
  int64_t c = frcrs_addUserReport("{}", 2);
  EXPECT_TRUE(frcrs_deleteReportWithID(b));
  EXPECT_TRUE(frcrs_deleteReportWithID(b));  // already gone: nothing to do
  EXPECT_FALSE(frcrs_deleteReportWithID(0));
  EXPECT_EQ(files(), (std::set<std::string>{"notes.txt", reportName("App", (uint64_t)a),
                                            reportName("App", (uint64_t)c)}));
  frcrs_setMaxReportCount(1);
  frcrs_pruneReports();
  EXPECT_EQ(files(), (std::set<std::string>{"notes.txt", reportName("App", (uint64_t)c)}));
}

}  // namespace
