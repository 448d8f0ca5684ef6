// One launch of a program that uses the Vigil client, under a private cache directory:
//
//   vigil_client_helper <cache dir> <dsn> <ca file> crash <n>     install, write n error
//                                                                 breadcrumbs, then crash
//   vigil_client_helper <cache dir> <dsn> <ca file> send <out>    install (which sends the stored
//                                                                 reports), wait for the answer
//                                                                 and write it to <out>
//   vigil_client_helper <cache dir> <dsn> <ca file> reinstall <out>
//                                       installWithDsn with an unusable DSN, then with <dsn>, then
//                                       with another; writes what each call left to <out>
//   vigil_client_helper <cache dir> <dsn> <ca file> answer <out>
//                                       the same calls through the form of installWithDsn that
//                                       answers instead of throwing; writes what each answered
//   vigil_client_helper <cache dir> <dsn> <ca file> user <out>
//                                       install, setCrashUserID with some values absent and an
//                                       extra dictionary; writes the user information as JSON
//   vigil_client_helper <cache dir> <dsn> <ca file> wait <out>    install, then wait for the send
//                                                                 with waitForPendingSends on the
//                                                                 main thread; no run loop
//   vigil_client_helper <cache dir> <dsn> <ca file> wait-elsewhere <out>
//                                                                 the same wait on another thread
//                                                                 while the main thread only joins
//                                                                 it (a server's main thread)
//
// <out> of "send" gets one line: "completed <0|1> reports <n> error <code or none>".
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "Vigil/Vigil.h"
#include "Vigil/VigilRequest.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"

FND_DECLARE_MAIN_BUNDLE("VigilClientHelper", "com.example.VigilClientHelper", "vigil_client_helper",
                        "7", "0.7");

extern "C" __attribute__((noinline)) void vigil_client_helper_segv(void) {
  *(volatile int*)nullptr = 7;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: vigil_client_helper <cache dir> <dsn> <ca> crash|send <n|out>\n");
    return 2;
  }
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string dsn = argv[2], mode = argv[4], arg = argv[5];
  Vigil::setAdditionalCABundlePath(argv[3]);

  if (mode == "crash") {
    Vigil::installWithDsn(dsn);
    // Ignored: the client installs once per process (this DSN would be refused).
    Vigil::installWithDsn(std::string("http://not-a-dsn"));
    int count = atoi(arg.c_str());
    for (int i = 1; i <= count; ++i) Vigil::logError("crumb " + std::to_string(i));
    vigil_client_helper_segv();
    return 3;
  }
  if (mode == "send") {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Vigil::setSendObserver([done, arg](fnd::Value reports, bool completed,
                                       fnd::OptionalError error) {
      std::ofstream(arg) << "completed " << (completed ? 1 : 0) << " reports " << reports.count()
                         << " error " << (error ? std::to_string(error->code()) : "none") << "\n";
      fnd::DispatchQueue::main().async([done] { done->store(true); });
    });
    Vigil::installWithDsn(dsn);
    return fnd::RunLoop::runUntil([done] { return done->load(); }, 120) ? 0 : 5;
  }
  if (mode == "reinstall") {
    std::ofstream out(arg);
    try {
      Vigil::installWithDsn(std::string("ftp://k:s@vigil.example.com/13"));
      out << "bad DSN accepted\n";
    } catch (const VigilInvalidArgumentException& e) {
      out << "threw: " << e.what() << "\n";
    }
    auto afterThrow = Vigil::installation();
    out << "after the throw: " << (afterThrow ? "an installation" : "none") << "\n";
    Vigil::installWithDsn(dsn);
    auto installed = Vigil::installation();
    out << "installed: " << (installed ? installed->dsn().value_or("(no dsn)") : "none")
        << ", crash monitoring " << (FRCrash::sharedInstance()->monitoring() ? "on" : "off")
        << "\n";
    Vigil::installWithDsn(std::string("https://k:s@other.example.com/14"));
    out << "after a third call: "
        << (Vigil::installation() == installed ? "the same installation" : "another one") << "\n";
    return 0;
  }
  if (mode == "answer") {
    std::ofstream out(arg);
    auto install = [&out](const Vigil::OptionalText& candidate) {
      fnd::OptionalError error = fnd::Error::withDescription("stale", 1, "left from before");
      bool answered = Vigil::installWithDsn(candidate, &error);
      out << (answered ? "true" : "false") << ", error "
          << (error ? error->domain() + ": " + error->localizedDescription() : "none") << "\n";
    };
    install(std::nullopt);
    install(std::string("ftp://k:s@vigil.example.com/13"));
    out << "after the refusals: " << (Vigil::installation() ? "an installation" : "none") << "\n";
    install(dsn);
    install(std::string("https://k:s@other.example.com/14"));
    out << "installed: " << Vigil::installation()->dsn().value_or("(no dsn)") << "\n";
    return 0;
  }
  if (mode == "user") {
    Vigil::installWithDsn(dsn);
    fnd::Value extra = fnd::Value::dictionary({{"id", fnd::Value("caller id")},
                                               {"email", fnd::Value("caller@example.com")},
                                               {"plan", fnd::Value("gold")}});
    Vigil::setCrashUserID(std::nullopt, std::string("ann"), std::nullopt, extra);
    fnd::Value json = FRJSONCodec::encode(Vigil::userInfo(), FRJSONEncodeOptionSorted, nullptr);
    std::ofstream(arg) << std::string(json.bytes().begin(), json.bytes().end()) << "\n";
    return 0;
  }
  if (mode == "wait" || mode == "wait-elsewhere") {
    Vigil::setSendObserver([arg](fnd::Value reports, bool completed, fnd::OptionalError error) {
      std::ofstream(arg) << "completed " << (completed ? 1 : 0) << " reports " << reports.count()
                         << " error " << (error ? std::to_string(error->code()) : "none") << "\n";
    });
    Vigil::installWithDsn(dsn);
    bool finished = false;
    if (mode == "wait") {
      finished = Vigil::waitForPendingSends(120);
    } else {
      std::thread waiter([&finished] { finished = Vigil::waitForPendingSends(120); });
      waiter.join();
    }
    return finished ? 0 : 6;
  }
  return 2;
}
