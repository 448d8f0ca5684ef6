// One launch of a program that records crashes through the facade, under a private cache folder:
//
//   zombie_helper <cache dir> crash <on|off>   install (catchZombies as named), free an NSException
//       whose reason is 2000 characters long, then send a message to a freed object: the message
//       reads the class word of memory that is no longer mapped and faults
//   zombie_helper <cache dir> read <out file>  install and write the stored reports as JSON
//
// Before the message it prints "freed: 0x..." (the dangling pointer), "zombie class: <name or
// none>" (what the zombie monitor recorded for it) and "exception: 0x..." (the freed exception).
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

using fnd::Value;

extern "C" {
// An instance this large is a mapping of its own, unmapped again when it is freed: the message
// below faults for certain, at the object's address.
__attribute__((noinline)) id zombie_makeTrack() {
  Class track = objrt_createClass("QuaveTrack", objc_getClass("NSObject"), nullptr, 0);
  return class_createInstance(track, 4 << 20);
}

__attribute__((noinline)) uintptr_t zombie_freeException() {
  id name = objrt_string_create("QuaveZombieException");
  id reason = objrt_string_create(std::string(2000, 'r').c_str());
  id exception = objrt_exception_create(name, reason, nullptr);
  objrt_release(name);
  objrt_release(reason);
  auto address = reinterpret_cast<uintptr_t>(exception);
  objrt_release(exception);
  return address;
}

__attribute__((noinline)) void zombie_message(id track) {
  objrt_msgSend(track, sel_registerName("play"));
}
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  setenv("XDG_CACHE_HOME", argv[1], 1);
  std::string mode = argv[2];
  std::string arg = argv[3];

  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return 3;
  if (mode == "crash") crash->setCatchZombies(arg == "on");
  if (!crash->install()) return 4;

  if (mode == "crash") {
    printf("monitoring: 0x%x\n", (unsigned)frcm_getActiveMonitors());
    uintptr_t exception = zombie_freeException();
    id track = zombie_makeTrack();
    objrt_release(track);
    const char* className = frzombie_className(reinterpret_cast<uintptr_t>(track));
    printf("freed: %p\nzombie class: %s\nexception: 0x%lx\n", static_cast<void*>(track),
           className != nullptr ? className : "none", (unsigned long)exception);
    fflush(stdout);
    zombie_message(track);
    return 5;
  }
  if (mode == "read") {
    Value json = FRJSONCodec::encode(Value::dictionary({{"reports", crash->allReports()}}),
                                     FRJSONEncodeOptionNone);
    std::ofstream(arg, std::ios::binary)
        .write(reinterpret_cast<const char*>(json.bytes().data()), (long)json.bytes().size());
    return 0;
  }
  return 2;
}
