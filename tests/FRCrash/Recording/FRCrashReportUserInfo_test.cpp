// The user-info text of the reports while the program replaces it: a report being written on one
// thread must never read a text that a setter on another thread has just freed. Run under
// AddressSanitizer in the sanitizer build, where such a read stops the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/FRCrashReportSettings.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_User.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

char g_reportPath[512];

void writeReport(FRCrash_MonitorContext* context) {
  frcrashreport_writeStandardReport(context, g_reportPath);
}

// Texts of a few kilobytes each, each filled with its own letter: a report that read one of them
// after it was freed and reused would show a mixture or a cut.
std::vector<std::string> userInfoTexts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 4; i++) {
    texts.push_back("{\"n\": " + std::to_string(i) + ", \"text\": \"" +
                    std::string(size_t(2000 + 700 * i), char('a' + i)) + "\"}");
  }
  return texts;
}

TEST(ReportUserInfo, ReplacingItWhileUserReportsAreWrittenNeverHandsAReportAFreedText) {
  testsupport::ScratchDir dir;
  const std::vector<std::string> texts = userInfoTexts();
  frcrashreport_setUserInfoJSON(texts[0].c_str());
  frcm_setEventCallback(writeReport);
  frcm_setActiveMonitors(FRCrashMonitorTypeUserReported);

  std::atomic<bool> done{false};
  std::atomic<long> sets{0};
  std::thread setter([&] {
    for (size_t i = 1; !done.load(); i++) {
      frcrashreport_setUserInfoJSON(texts[i % texts.size()].c_str());
      sets++;
    }
  });
  constexpr int kReports = 60;
  for (int i = 0; i < kReports; i++) {
    // The setter must have run since the last report, also on a loaded machine.
    long before = sets.load();
    for (int waited = 0; sets.load() == before && waited < 30000; waited++) usleep(1000);
    snprintf(g_reportPath, sizeof(g_reportPath), "%s/report-%03d.json", dir.path().c_str(), i);
    frcm_reportUserException("RaceCheck", "user info replaced meanwhile", "C++", "here", nullptr,
                             false, false);
  }
  done = true;
  setter.join();
  frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  frcm_setEventCallback(nullptr);
  frcrashreport_setUserInfoJSON(nullptr);

  std::vector<bool> seen(texts.size(), false);
  for (int i = 0; i < kReports; i++) {
    char path[512];
    snprintf(path, sizeof(path), "%s/report-%03d.json", dir.path().c_str(), i);
    std::string raw = testsupport::readFile(path);
    char* fixed = frcrf_fixupCrashReport(raw.c_str());
    ASSERT_NE(fixed, nullptr) << path;
    Value report = FRJSONCodec::decode(fixed, strlen(fixed), FRJSONDecodeOptionNone);
    free(fixed);
    ASSERT_TRUE(report.isDictionary()) << raw;
    Value user = report["user"];
    ASSERT_TRUE(user["n"].isNumber()) << raw;
    long long n = user["n"].integerValue();
    ASSERT_GE(n, 0);
    ASSERT_LT(n, (long long)texts.size());
    Value expected = FRJSONCodec::decode(texts[n].data(), texts[n].size(), FRJSONDecodeOptionNone);
    EXPECT_EQ(user["text"].string(), expected["text"].string()) << "report " << i;
    seen[n] = true;
  }
  int distinct = 0;
  for (bool s : seen) distinct += s ? 1 : 0;
  EXPECT_GT(distinct, 1) << "every report saw the same text: the setter never overlapped them";
}

void addCallbackMember(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "from_callback", "yes");
}

// The plain interface takes any text as user info. One that leaves no object open for "user" (a
// number, an array, a cut or empty text) must not take the report's own sections with it: the
// report still reads back, with "debug" after "user".
TEST(ReportUserInfo, UserInfoThatIsNoObjectLeavesAReportThatReadsBack) {
  testsupport::ScratchDir dir;
  frcm_setEventCallback(writeReport);
  frcm_setActiveMonitors(FRCrashMonitorTypeUserReported);
  frcrashreport_setUserSectionWriteCallback(addCallbackMember);
  const char* const texts[] = {"5", "\"text\"",  "[1, 2]", "{\"a\": 1", "{\"a\": {\"b\": [1",
                               "",  "{\"a\": 1}"};
  int i = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    frcrashreport_setUserInfoJSON(text);
    snprintf(g_reportPath, sizeof(g_reportPath), "%s/report-%d.json", dir.path().c_str(), i++);
    frcm_reportUserException("UserInfo", "odd user info", nullptr, nullptr, nullptr, false, false);
    std::string raw = testsupport::readFile(g_reportPath);
    Value report = FRJSONCodec::decode(raw.data(), raw.size(), FRJSONDecodeOptionNone);
    ASSERT_TRUE(report.isDictionary()) << raw.substr(raw.size() > 600 ? raw.size() - 600 : 0);
    EXPECT_EQ(report.keys(), (std::vector<std::string>{"report", "binary_images", "process",
                                                       "system", "crash", "user", "debug"}));
  }
  frcrashreport_setUserSectionWriteCallback(nullptr);
  frcrashreport_setUserInfoJSON(nullptr);
  frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  frcm_setEventCallback(nullptr);
}

}  // namespace
