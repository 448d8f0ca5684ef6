// The ready-made installations end to end: a program crashes with one installed, and its next
// start delivers the stored report through it. The HTTP ones post to the local HTTPS server (read
// back with independent parsers) and keep the report when the server refuses, fails or
// redirects; the console prints it; e-mail logs it and keeps it. Validation and defaults are
// checked in the test process.
#include <gtest/gtest.h>

#include "FRCrash/Installations/FRCrashInstallationEmail.h"
#include "FRCrash/Installations/FRCrashInstallationLaurel.h"
#include "FRCrash/Installations/FRCrashInstallationStandard.h"
#include "FRCrash/Installations/FRCrashInstallationWrenHeron.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Sinks/ReceivedPosts.h"
#include "platform/foundation/Bundle.h"

using fnd::Value;

namespace {

testsupport::HttpsServer& server() {
  static testsupport::HttpsServer instance;
  return instance;
}

// A cache folder holding one stored report, written by a crash with `installation` installed.
class CrashedProgram {
 public:
  explicit CrashedProgram(const std::string& installation)
      : dir_(testsupport::makeTempDir("delivery")) {
    testsupport::ChildOutcome crashed =
        testsupport::runChild(DELIVERY_HELPER_PATH, {dir_, "crash", installation});
    EXPECT_EQ(crashed.termSignal, SIGSEGV) << crashed.output;
  }
  ~CrashedProgram() { fnd::FileManager::defaultManager().removeItemAtPath(dir_); }

  struct Sent {
    Value result;  // {completed, error, reportCountAfter}
    std::string output;
  };
  // The next start: installs it pointed at the server's path and sends.
  Sent send(const std::string& installation, const std::string& path,
            const std::string& serverURL = "") {
    std::string out = dir_ + "/result.json";
    testsupport::ChildOutcome run = testsupport::runChild(
        DELIVERY_HELPER_PATH,
        {dir_, "send", installation, serverURL.empty() ? server().url("") : serverURL,
         server().caFile(), path, out});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::string text = testsupport::readFile(out);
    return {FRJSONCodec::decode(text.data(), text.size(), 0), run.output};
  }

 private:
  std::string dir_;
};

struct HTTPCase {
  const char* installation;
  const char* path;          // where it posts (Heron: the app identifier)
  const char* expectedPath;  // what the server sees
};

const HTTPCase kHTTPCases[] = {
    {"wren", "/wren", "/wren"},
    {"heron", "app-7", "/api/2/apps/app-7/crashes"},
    {"standard", "/reports", "/reports"},
    {"laurel", "/laurel", "/laurel"},
};

TEST(InstallationDelivery, HTTPInstallationsKeepTheReportUntilTheServerStoresIt) {
  ASSERT_NE(server().port(), 0);
  for (const HTTPCase& c : kHTTPCases) {
    SCOPED_TRACE(c.installation);
    CrashedProgram program(c.installation);
    testsupport::forgetPosts(server());

    // Refused, failed, redirected: the report stays.
    struct Failure {
      const char* what;
      std::string serverURL;  // empty: the test server
      std::string path;
    } failures[] = {
        // (Heron's address is the service's, followed by the app's path.)
        std::string(c.installation) == "heron" ? Failure{"500", server().url("/status/500"), c.path}
                                               : Failure{"500", "", "/status/500"},
        {"refused", "https://127.0.0.1:9", c.path},
    };
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.what);
      CrashedProgram::Sent sent = program.send(c.installation, failure.path, failure.serverURL);
      EXPECT_FALSE(sent.result["completed"].boolValue()) << sent.result.description();
      EXPECT_EQ(sent.result["reportCountAfter"].integerValue(), 1);
    }

    // Stored: the report goes, and the server got it whole.
    testsupport::forgetPosts(server());
    CrashedProgram::Sent sent = program.send(c.installation, c.path);
    EXPECT_TRUE(sent.result["completed"].boolValue()) << sent.result.description();
    EXPECT_EQ(sent.result["reportCountAfter"].integerValue(), 0);
    std::vector<Value> posts = testsupport::receivedPosts(server());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"].string(), c.expectedPath);
    ASSERT_EQ(posts[0]["parts"].count(), 1u);
    Value part = posts[0]["parts"].at(0);
    std::string name = c.installation;
    if (name == "wren" || name == "heron") {
      // The user's details were written into the report at crash time and read back from it.
      ASSERT_EQ(part["xml"].count(), 1u) << part["xml_error"].description();
      Value crash = part["xml"].at(0);
      EXPECT_EQ(crash["applicationname"].string(), "delivery_helper");
      EXPECT_EQ(crash["userid"].string(), "u-17");
      EXPECT_EQ(crash["username"].string(), "Ann");
      EXPECT_EQ(crash["contact"].string(), "ann@example.org");
      std::string description = crash["description"].string();
      EXPECT_EQ(
          description.rfind("user/crash_description:\nIt crashed while playing\n\n/system:\n{", 0),
          0u)
          << description;
      EXPECT_NE(description.find("\n\n/user:\n{"), std::string::npos);
      EXPECT_NE(crash["log"].string().find("Exception Type:  EXC_BAD_ACCESS (SIGSEGV)"),
                std::string::npos);
    } else {
      ASSERT_EQ(part["json"].count(), 1u) << part["json_error"].description();
      Value report = part["json"].at(0);
      EXPECT_EQ(report["crash"]["error"]["signal"]["name"].string(), "SIGSEGV");
      EXPECT_EQ(report["system"]["CFBundleExecutable"].string(), "delivery_helper");
      if (name == "laurel") {
        EXPECT_TRUE(posts[0]["gzip"].boolValue());
        EXPECT_EQ(report["user"]["name"].string(), "Ann");
        EXPECT_EQ(report["user"]["email"].string(), "ann@example.org");
      }
    }
  }
}

TEST(InstallationDelivery, RedirectIsNotADelivery) {
  ASSERT_NE(server().port(), 0);
  CrashedProgram program("standard");
  std::string path = "/redirect?to=" + server().url("/status/200");
  CrashedProgram::Sent sent = program.send("standard", path);
  EXPECT_FALSE(sent.result["completed"].boolValue()) << sent.result.description();
  EXPECT_EQ(sent.result["reportCountAfter"].integerValue(), 1);
}

TEST(InstallationDelivery, ConsolePrintsAndEMailLogsAndKeeps) {
  struct Case {
    const char* installation;
    bool completed;
    std::string printed;  // a part of what the program wrote
    int countAfter;
  } cases[] = {
      {"console", true, "Report 1:\n{\n    \"binary_images\": [", 0},
      {"console-apple", true, "Report 1:\nIncident Identifier: ", 0},
      {"email", false, "] Report\n{\n    \"binary_images\": [", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    CrashedProgram program(c.installation);
    CrashedProgram::Sent sent = program.send(c.installation, "/");
    EXPECT_EQ(sent.result["completed"].boolValue(), c.completed) << sent.result.description();
    EXPECT_EQ(sent.result["reportCountAfter"].integerValue(), c.countAfter);
    EXPECT_NE(sent.output.find(c.printed), std::string::npos) << sent.output.substr(0, 2000);
    if (!c.completed) {
      EXPECT_EQ(sent.result["error"].string(), "Cannot send mail on this platform");
    }
  }
}

// Runs a send that ends before anything reaches the facade (validation).
fnd::OptionalError validationError(FRCrashInstallation& installation) {
  fnd::OptionalError error;
  bool called = false;
  installation.sendAllReportsWithCompletion([&](Value, bool completed, fnd::OptionalError e) {
    EXPECT_FALSE(completed);
    error = std::move(e);
    called = true;
  });
  EXPECT_TRUE(called);
  return error;
}

TEST(InstallationDelivery, RequiredPropertiesAndDefaults) {
  std::string failed = "Installation properties failed validation: ";
  FRCrashInstallationWren wren;
  EXPECT_EQ(validationError(wren)->localizedDescription(), failed + "url (is nil)");
  FRCrashInstallationHeron heron;
  EXPECT_EQ(validationError(heron)->localizedDescription(), failed + "appIdentifier (is nil)");
  FRCrashInstallationStandard standard;
  EXPECT_EQ(validationError(standard)->localizedDescription(), failed + "url (is nil)");
  FRCrashInstallationLaurel laurel;
  EXPECT_EQ(validationError(laurel)->localizedDescription(), failed + "url (is nil)");
  FRCrashInstallationEmail email;
  email.setFilenameFmt(std::nullopt);
  EXPECT_EQ(validationError(email)->localizedDescription(),
            failed + "recipients (is nil), filenameFmt (is nil)");

  // E-mail defaults from the bundle's name, and the file name format follows the style.
  FRCrashInstallationEmail fresh;
  std::string name =
      fnd::Bundle::mainBundle().objectForInfoDictionaryKey(fnd::kCFBundleNameKey).string();
  EXPECT_EQ(fresh.subject(), "Crash Report (" + name + ")");
  EXPECT_EQ(fresh.filenameFmt(), "crash-report-" + name + "-%d.json.gz");
  fresh.setReportStyle(FRCrashInstallationEmail::ReportStyleApple, true);
  EXPECT_EQ(fresh.filenameFmt(), "crash-report-" + name + "-%d.txt.gz");
  fresh.setReportStyle(FRCrashInstallationEmail::ReportStyleJSON, false);
  EXPECT_EQ(fresh.filenameFmt(), "crash-report-" + name + "-%d.txt.gz");

  // The user's details are report fields under their keys; the description keys follow.
  EXPECT_EQ(wren.allCrashDescriptionKeys(),
            (std::vector<std::string>{"crash_description", "/system", "/user"}));
  wren.setCrashDescriptionKey(std::nullopt);
  EXPECT_EQ(wren.allCrashDescriptionKeys(), (std::vector<std::string>{"/system", "/user"}));
  wren.setUserID("u-1");
  wren.setUserIDKey("uid");
  ASSERT_EQ(wren.fields().count("userID"), 1u);
  EXPECT_EQ(wren.fields().at("userID")->key(), "uid");
  EXPECT_EQ(wren.fields().at("userID")->value(), Value("u-1"));
  EXPECT_TRUE(wren.waitUntilReachable());
}

}  // namespace
