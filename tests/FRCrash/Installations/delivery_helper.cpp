// One launch of a program that delivers its crash reports through one of the ready-made
// installations, under a private cache (and config) folder:
//
//   delivery_helper <cache dir> crash <installation>
//       installs it with the user's details set as report fields, then faults
//   delivery_helper <cache dir> send <installation> <server URL> <CA file> <path> <out file>
//       installs it, pointed at <server URL><path> (Heron: the service at <server URL>, the app
//       identifier <path>), keeps reports unless delivered, sends, and writes
//       {completed, error, reportCountAfter} as JSON to out file
//
// Installations: console, console-apple, email, wren, heron, standard, laurel.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "FRCrash/Installations/FRCrashInstallationConsole.h"
#include "FRCrash/Installations/FRCrashInstallationEmail.h"
#include "FRCrash/Installations/FRCrashInstallationLaurel.h"
#include "FRCrash/Installations/FRCrashInstallationStandard.h"
#include "FRCrash/Installations/FRCrashInstallationWrenHeron.h"
#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkWren.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"

FND_DECLARE_MAIN_BUNDLE("DeliveryHelper", "com.example.DeliveryHelper", "delivery_helper", "5",
                        "1.5");

using fnd::Value;

namespace {

struct Target {
  std::string server, ca, path;
};

std::shared_ptr<FRCrashInstallation> installation(const std::string& name, const Target& target) {
  std::optional<fnd::URL> url = fnd::URL::URLWithString(target.server + target.path);
  if (name == "console" || name == "console-apple") {
    auto console = FRCrashInstallationConsole::sharedInstance();
    console->setPrintAppleFormat(name == "console-apple");
    return console;
  }
  if (name == "email") {
    auto email = FRCrashInstallationEmail::sharedInstance();
    email->setRecipients(std::vector<std::string>{"dev@example.org"});
    return email;
  }
  if (name == "wren" || name == "heron") {
    std::shared_ptr<FRCrashInstallationBaseWrenHeron> base;
    if (name == "wren") {
      auto wren = FRCrashInstallationWren::sharedInstance();
      wren->setUrl(url);
      base = wren;
    } else {
      auto heron = FRCrashInstallationHeron::sharedInstance();
      FRCrashReportSinkHeron::setServiceURL(target.server);
      heron->setAppIdentifier(target.path);
      base = heron;
    }
    base->setUserID("u-17");
    base->setUserName("Ann");
    base->setContactEmail("ann@example.org");
    base->setCrashDescription("It crashed while playing");
    base->setAdditionalCABundlePath(target.ca);
    return base;
  }
  if (name == "standard") {
    auto standard = FRCrashInstallationStandard::sharedInstance();
    standard->setUrl(url);
    standard->setAdditionalCABundlePath(target.ca);
    return standard;
  }
  if (name == "laurel") {
    auto laurel = FRCrashInstallationLaurel::sharedInstance();
    laurel->setUrl(url);
    laurel->setUserName("Ann");
    laurel->setUserEmail("ann@example.org");
    laurel->setAdditionalCABundlePath(target.ca);
    return laurel;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string cache = argv[1];
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (cache + "/config").c_str(), 1);
  std::string mode = argv[2];
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;

  if (mode == "crash") {
    auto chosen = installation(argv[3], Target{"https://127.0.0.1", "", "/"});
    if (!chosen || !chosen->install()) return 4;
    *(volatile int*)nullptr = 1;
    return 0;
  }
  if (mode != "send" || argc < 8) return 2;
  auto chosen = installation(argv[3], Target{argv[4], argv[5], argv[6]});
  if (!chosen) return 2;
  crash->setDeleteBehaviorAfterSendAll(FRCDeleteOnSuccess);
  if (!chosen->install()) return 4;
  Value result = Value::dictionary();
  bool done = false;
  chosen->sendAllReportsWithCompletion([&](Value, bool completed, fnd::OptionalError error) {
    result.set("completed", completed);
    result.set("error", error ? Value(error->localizedDescription()) : Value::null());
    done = true;
  });
  if (!fnd::RunLoop::runUntil([&] { return done; }, 60)) return 5;
  result.set("reportCountAfter", crash->reportCount());
  Value json = FRJSONCodec::encode(result, FRJSONEncodeOptionNone);
  std::ofstream(argv[7], std::ios::binary)
      .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
  return 0;
}
