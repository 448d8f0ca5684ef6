/*
 * Builds the system monitor's record once, in ordinary code. frcm_system_prepare hands gather to
 * the system monitor, which calls it when the monitor is first enabled. gather fills the record
 * from uname, sysfs and procfs files, os-release, the main bundle's info dictionary, the dynamic
 * linker's images, the time zone and statvfs. It keeps each text as a strdup copy, so the
 * crash-time half can copy the record's pointers without allocating. A SHA-1 of the hardware
 * address, architecture, model and bundle identifier serves as the device-app hash.
 */
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRSysCtl.h"
#include "platform/foundation/Bundle.h"
#include "platform/mach/Mach.h"

namespace {

constexpr int kCPUTypeX86 = 7;
constexpr int kCPUTypeX86_64 = 0x1000007;
constexpr int kCPUSubTypeX86_64All = 3;
constexpr int kCPUTypeARM = 12;

// A private copy that lives for the process; NULL for an empty text.
const char* keep(const std::string& text) {
  // An empty text becomes null, so a report shows a missing field rather than an empty one.
  return text.empty() ? nullptr : strdup(text.c_str());
}

std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The npos test covers empty and all-blank text, so start is always found when end is: "  6.1\n"
// gives start 2, end 4 and "6.1".
std::string trimmed(std::string text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.find_first_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// PRETTY_NAME of the distribution's os-release file: a shell-style assignment whose value may
// be quoted, with backslash escapes inside double quotes.
std::string prettyName() {
  // Only the first file that opens is searched: one without a PRETTY_NAME line returns empty text
  // without trying the second.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string raw = line.substr(12);
      std::string value;
      // An opening quote also ends the value; an unquoted value runs to the line's end. Backslash
      // escapes apply only inside double quotes, so "A\"B" gives A"B.
      char quote = !raw.empty() && (raw[0] == '"' || raw[0] == '\'') ? raw[0] : '\0';
      for (size_t i = quote != '\0' ? 1 : 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == quote) break;
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) c = raw[++i];
        value += c;
      }
      return trimmed(value);
    }
    return "";
  }
  return "";
}

std::string stringForKey(const char* key) {
  fnd::Value value = fnd::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  // A missing key or a non-string value gives empty text, which keep stores as null.
  return value.isString() ? value.string() : std::string();
}

std::string utcText(time_t seconds) {
  char buffer[21];
  frdate_utcString(seconds, buffer);
  return buffer;
}

std::string uuidText(const uint8_t* bytes) {
  // 37 bytes hold 32 hex digits, 4 hyphens and the terminator, with the 16 bytes in upper-case
  // 8-4-4-4-12 groups.
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The executable image: the one named by the executable's path, else one whose name holds the
// path's last component. -1 when none.
int executableImageIndex(const std::string& executablePath) {
  uint32_t index = frdl_imageNamed(executablePath.c_str(), true);
  if (index == UINT32_MAX) {
    index = frdl_imageNamed(frdl_lastPathEntry(executablePath.c_str()), false);
  }
  return index == UINT32_MAX ? -1 : (int)index;
}

std::string timezoneAbbreviation() {
  // tzset loads the zone from the environment first, because localtime_r need not do so. The
  // current tm_zone is preferred, with tzname[0] used when it is null or empty.
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && local.tm_zone != nullptr && local.tm_zone[0]) {
    return local.tm_zone;
  }
  return tzname[0] != nullptr ? tzname[0] : "";
}

bool isLoopback(const char* name) {
  // The flags file holds hex text such as 0x1003, and base 16 accepts the 0x prefix. An unreadable
  // or empty file counts as loopback, so that interface is skipped.
  std::string flags = trimmed(readText(("/sys/class/net/" + std::string(name) + "/flags").c_str()));
  return flags.empty() || (strtoul(flags.c_str(), nullptr, 16) & IFF_LOOPBACK) != 0;
}

// The hardware address of the first network interface (in index order) that is not a loopback
// and has one; zero bytes when there is none.
void hardwareAddress(unsigned char address[6]) {
  memset(address, 0, 6);
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) return;
  // The array ends with an entry of index 0. The loop stops at the first usable interface, and the
  // list is freed after it either way.
  for (struct if_nameindex* i = interfaces; i->if_index != 0 && i->if_name != nullptr; i++) {
    if (isLoopback(i->if_name)) continue;
    std::string text =
        trimmed(readText(("/sys/class/net/" + std::string(i->if_name) + "/address").c_str()));
    if (text.size() < 17) continue;  // no 6-byte address (a tunnel, for one)
    frsysctl_getMacAddress(i->if_name, reinterpret_cast<char*>(address));
    break;
  }
  if_freenameindex(interfaces);
}

// SHA-1, as 40 lower-case hex digits, of: the hardware address, the machine's architecture name,
// its model, the CPU architecture text and the bundle identifier.
std::string deviceAppHash(const std::string& unameMachine, const std::string& model,
                          const char* cpuArchitecture, const std::string& bundleID) {
  unsigned char address[6];
  hardwareAddress(address);
  // The six address bytes go in raw, zeros when there is no interface, and the texts follow
  // without separators. A null architecture adds nothing, and a failed digest or one not 20 bytes
  // long gives empty text.
  std::string input(reinterpret_cast<const char*>(address), sizeof(address));
  input += unameMachine;
  input += model;
  if (cpuArchitecture != nullptr) input += cpuArchitecture;
  input += bundleID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
      length != 20) {
    return "";
  }
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < length; i++) {
    snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

uint64_t homeStorageSize() {
  // An unset or empty HOME falls back to the password entry's home directory. The result is the
  // file system's whole capacity: 1,000,000 blocks of 4096 bytes give 4,096,000,000. It is 0 when
  // there is no home or statvfs fails.
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    struct passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  struct statvfs st;
  if (home == nullptr || statvfs(home, &st) != 0) return 0;
  return (uint64_t)st.f_blocks * st.f_frsize;
}

void gather(FRCrash_SystemData* d) {
  fnd::Bundle& bundle = fnd::Bundle::mainBundle();
  struct utsname names;
  // Zeroing after a failed uname leaves release and machine as empty strings, so the version text
  // becomes "0.0" and the machine rests on the DMI name alone.
  if (uname(&names) != 0) memset(&names, 0, sizeof(names));

  d->systemName = "Linux";
  char version[32];
  frcm_system_versionText(names.release, version, sizeof(version));
  d->systemVersion = keep(version);
  std::string unameMachine = names.machine;
  std::string model = trimmed(readText("/sys/class/dmi/id/product_name"));
  // The DMI product name is preferred over uname's machine, and the hash below makes the same
  // choice.
  d->machine = keep(model.empty() ? unameMachine : model);
  d->model = nullptr;
  d->kernelVersion = keep(trimmed(readText("/proc/version")));
  d->osVersion = keep(prettyName());
  d->isJailbroken = false;
  struct timeval boot = frsysctl_timevalForName("kern.boottime");
  // A boot time of 0 seconds means it could not be read, and it is stored as null.
  d->bootTime = boot.tv_sec != 0 ? keep(utcText(boot.tv_sec)) : nullptr;
  d->appStartTime = keep(utcText(time(nullptr)));

  std::string executablePath = bundle.executablePath();
  std::string bundleID = stringForKey(fnd::kCFBundleIdentifierKey);
  d->executablePath = keep(executablePath);
  d->executableName = keep(stringForKey(fnd::kCFBundleExecutableKey));
  d->bundleID = keep(bundleID);
  d->bundleName = keep(stringForKey(fnd::kCFBundleNameKey));
  d->bundleVersion = keep(stringForKey(fnd::kCFBundleVersionKey));
  d->bundleShortVersion = keep(stringForKey(fnd::kCFBundleShortVersionStringKey));

  int imageIndex = executableImageIndex(executablePath);
  FRBinaryImage image = {};
  bool haveImage = imageIndex >= 0 && frdl_getBinaryImage(imageIndex, &image);
  d->appID = haveImage && image.uuid != nullptr ? keep(uuidText(image.uuid)) : nullptr;

  // This build runs on x86-64 only; the kernel has no numeric CPU types to ask for.
  d->cpuType = kCPUTypeX86_64;
  d->cpuSubType = kCPUSubTypeX86_64All;
  // With the fixed type above this returns the literal "x86_64", which needs no copy; the uname
  // fallback is for a type the table does not map.
  const char* architecture = frcm_system_cpuArchitecture(d->cpuType, d->cpuSubType);
  d->cpuArchitecture = architecture != nullptr ? architecture : keep(unameMachine);
  d->binaryCPUType = haveImage ? image.cpuType : 0;
  d->binaryCPUSubType = haveImage ? image.cpuSubType : 0;

  d->timezone = keep(timezoneAbbreviation());
  d->processName = keep(trimmed(readText("/proc/self/comm")));
  d->processID = (int32_t)getpid();
  d->parentProcessID = (int32_t)getppid();
  d->deviceAppHash = keep(deviceAppHash(unameMachine, model.empty() ? unameMachine : model,
                                        d->cpuArchitecture, bundleID));
  // There are no store receipts on this platform.
  d->buildType = "unknown";
  d->storageSize = homeStorageSize();
  uint64_t total = 0;
  // Total memory is read once. Free and usable memory stay 0 here and are measured at each event
  // by the crash-time monitor.
  d->memorySize = mach_memory_info(&total, nullptr, nullptr) ? total : 0;
  d->freeMemory = 0;
  d->usableMemory = 0;
}

}  // namespace

extern "C" {

void frcm_system_prepare(void) {
  frcm_system_setInitializer(gather);
}

// strtol moves p past each number. For "6.1.0-18-amd64" the parts become 6, 1 and 0, the '-' ends
// the loop, and the zero patch gives "6.1". "5.15.7" gives "5.15.7", and a release without a
// leading digit gives "0.0".
void frcm_system_versionText(const char* release, char* buffer, int bufferSize) {
  long parts[3] = {0, 0, 0};
  const char* p = release != nullptr ? release : "";
  for (int i = 0; i < 3; i++) {
    if (*p < '0' || *p > '9') break;
    parts[i] = strtol(p, const_cast<char**>(&p), 10);
    if (*p != '.') break;
    p++;
  }
  if (parts[2] == 0) {
    snprintf(buffer, (size_t)bufferSize, "%ld.%ld", parts[0], parts[1]);
  } else {
    snprintf(buffer, (size_t)bufferSize, "%ld.%ld.%ld", parts[0], parts[1], parts[2]);
  }
}

// Only the listed types and ARM subtypes have names; any other type, or an unlisted ARM subtype,
// gives NULL.
const char* frcm_system_cpuArchitecture(int cpuType, int cpuSubType) {
  if (cpuType == kCPUTypeX86) return "x86";
  if (cpuType == kCPUTypeX86_64) return "x86_64";
  if (cpuType == kCPUTypeARM) {
    switch (cpuSubType) {
      case 6:
        return "armv6";
      case 9:
        return "armv7";
      case 10:
        return "armv7f";
      case 11:
        return "armv7s";
      case 12:
        return "armv7k";
    }
  }
  return nullptr;
}

}  // extern "C"
