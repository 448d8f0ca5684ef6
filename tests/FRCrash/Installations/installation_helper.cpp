// One launch of a program that sets up crash reporting through an installation, under a private
// cache directory:
//
//   installation_helper <cache dir> crash
//       installs with report fields set (and a user crash callback), then faults
//   installation_helper <cache dir> send <out file> <delete behaviour> <alert>
//       installs, sends the stored reports through the pre-filters into a recording sink, and
//       writes {completed, error, received, alerts, reportCountAfter} as JSON to out file.
//       alert: none, yes, no (a conditional alert answered by pressing that button), headless
//       (a conditional alert nobody can see), notice-headless (a plain alert nobody can see).
//
// With FRTRACE set, each stage of the chain prints the reports it hands on.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "FRCrash/Installations/TestInstallation.h"
#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAlert.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"

FND_DECLARE_MAIN_BUNDLE("InstallationHelper", "com.example.InstallationHelper",
                        "installation_helper", "3", "1.3");

using fnd::Value;

namespace {

void userCallback(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "user_callback", "ran");
}

// Prints what passes through it (when FRTRACE is set) and hands it on.
class TraceFilter : public FRCrashReportFilter {
 public:
  explicit TraceFilter(std::string stage) : stage_(std::move(stage)) {}
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    if (getenv("FRTRACE") != nullptr) {
      printf("---- %s ----\n", stage_.c_str());
      for (const Value& r : reports.elements()) {
        if (r.isData()) {
          std::string hex;
          for (size_t i = 0; i < r.bytes().size() && i < 16; ++i) {
            char b[4];
            snprintf(b, sizeof(b), "%02x ", r.bytes()[i]);
            hex += b;
          }
          printf("data, %zu bytes: %s...\n", r.bytes().size(), hex.c_str());
        } else {
          std::string text = r.description();
          if (text.size() > 600)
            text = text.substr(0, 600) + " ... (" + std::to_string(text.size()) + " characters)";
          printf("%s: %s\n", r.typeName(), text.c_str());
        }
      }
    }
    frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
  }

 private:
  std::string stage_;
};

class RecordingSink : public FRCrashReportFilter {
 public:
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    received = reports;
    frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
  }
  Value received = Value::array();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string mode = argv[2];
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;

  auto installation = std::make_shared<TestInstallation>();
  if (mode == "crash") {
    installation->setUserID("u-17");
    installation->setProfile(Value::dictionary({{"seats", 3}, {"plan", "trial"}}));
    installation->setOnCrash(userCallback);
    if (!installation->install()) return 4;
    *(volatile int*)nullptr = 1;
    return 0;
  }
  if (mode != "send" || argc < 6) return 2;
  std::string outPath = argv[3];
  crash->setDeleteBehaviorAfterSendAll(FRCDeleteBehavior(atoi(argv[4])));
  std::string alert = argv[5];

  installation->setUserID("u-17");
  auto sink = std::make_shared<RecordingSink>();
  installation->setSink(sink);
  // Added in reverse: the pre-filter added last runs first.
  auto add = [&](std::shared_ptr<FRCrashReportFilter> filter, std::string stageAfter) {
    installation->addPreFilter(std::make_shared<TraceFilter>(std::move(stageAfter)));
    installation->addPreFilter(std::move(filter));
  };
  add(FRCrashReportFilterJSONDecode::filterWithOptions(0), "after JSON decode = the sink's input");
  add(FRCrashReportFilterGZipDecompress::filter(), "after gunzip");
  add(FRCrashReportFilterGZipCompress::filterWithCompressionLevel(-1), "after gzip");
  add(FRCrashReportFilterJSONEncode::filterWithOptions(3), "after JSON encode (pretty, sorted)");
  std::vector<FRCrashFilterArgument> paths = {"report/id", "crash/error/type"};
  for (const std::string& p : FRCrashInstallation::makeKeyPaths({"user_id", "profile"})) {
    paths.push_back(p);
  }
  add(FRCrashReportFilterSubset::initWithKeysArray(paths), "after subset");
  installation->addPreFilter(
      std::make_shared<TraceFilter>("stored report as the facade hands it on"));

  Value alerts = Value::array();
  if (alert == "yes" || alert == "no") {
    FRCrashAlertViewProcess::setPresenter([&](const FRCrashAlertRequest& r) {
      alerts.append(Value::dictionary({{"title", r.title},
                                       {"message", r.message},
                                       {"yes", r.yesAnswer},
                                       {"no", r.noAnswer ? Value(*r.noAnswer) : Value()},
                                       {"onMainThread", fnd::isMainThread()}}));
      return alert == "yes" ? 1000L : 1001L;
    });
  }
  if (alert == "yes" || alert == "no" || alert == "headless") {
    installation->addConditionalAlertWithTitle("Crash detected", "Send the report?", "Send",
                                               "Don't send");
  } else if (alert == "notice-headless") {
    installation->addUnconditionalAlertWithTitle("Crash detected", "A report will be sent.", "OK");
  }

  if (!installation->install()) return 4;
  Value result = Value::dictionary();
  bool done = false;
  installation->sendAllReportsWithCompletion([&](Value, bool completed, fnd::OptionalError error) {
    result.set("completed", completed);
    result.set("error", error ? Value(error->localizedDescription()) : Value::null());
    done = true;
  });
  if (!fnd::RunLoop::runUntil([&] { return done; }, 60)) return 5;
  result.set("received", sink->received);
  result.set("alerts", alerts);
  result.set("deleteBehavior", int(crash->deleteBehaviorAfterSendAll()));
  result.set("reportCountAfter", crash->reportCount());
  Value json = FRJSONCodec::encode(result, FRJSONEncodeOptionNone);
  std::ofstream(outPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
  return 0;
}
