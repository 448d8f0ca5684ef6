// The system monitor's record against what the test reads itself: uname, /proc, /sys,
// os-release, the ELF build-id of this program and the main bundle.
#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_System.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.h"
#include "platform/foundation/Bundle.h"

namespace {

// Trailing newlines and spaces are stripped; an unreadable file gives "", which lets the machine
// check below fall back to uname.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Reads /etc/os-release, or /usr/lib/os-release when the first is absent, and returns the
// PRETTY_NAME value with one pair of outer quotes removed, e.g. PRETTY_NAME="Example OS 1" gives
// Example OS 1; it returns "" when the key is missing.
std::string osReleasePrettyName() {
  std::ifstream in(std::filesystem::exists("/etc/os-release") ? "/etc/os-release"
                                                              : "/usr/lib/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME=".
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return "";
}

// Formats t as UTC with a trailing Z, the form the monitor's time fields are compared against.
std::string utc(time_t t) {
  char text[32];
  struct tm tm;
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
  return text;
}

// Compares the first word of each line of /proc/stat with key and returns the number after it, or
// -1 if no line matches; ignore skips the rest of each line.
long long procStat(const char* key) {
  std::ifstream in("/proc/stat");
  std::string k;
  long long v = 0;
  while (in >> k) {
    if (k == key && in >> v) return v;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// /proc/meminfo gives kB, so "MemAvailable: 2048 kB" yields 2048 * 1024 = 2097152 bytes; it
// returns -1 when the key is absent.
long long meminfoBytes(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  long long v = 0;
  while (in >> k) {
    if (k == std::string(key) + ":" && in >> v) return v * 1024;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// The main program's GNU build-id, first 16 bytes zero-padded, as an upper-case UUID text.
std::string mainBuildID() {
  std::string result;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* out = static_cast<std::string*>(data);
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          // Adding the load bias to p_vaddr gives the note segment's address in this running
          // process.
          const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = p + ph.p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const char* name = p + sizeof(ElfW(Nhdr));
            const unsigned char* desc =
                reinterpret_cast<const unsigned char*>(name + ((note->n_namesz + 3) & ~3u));
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                memcmp(name, "GNU", 4) == 0) {
              unsigned char bytes[16] = {};
              // At most 16 bytes are taken; a shorter id leaves the rest of the array zero.
              memcpy(bytes, desc, note->n_descsz < 16 ? note->n_descsz : 16);
              char text[40];
              snprintf(text, sizeof(text),
                       "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                       bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                       bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13],
                       bytes[14], bytes[15]);
              *out = text;
              return 1;
            }
            p = reinterpret_cast<const char*>(desc) + ((note->n_descsz + 3) & ~3u);
          }
        }
        // The callback stops the walk at the first entry dl_iterate_phdr reports, whether or not a
        // note was found.
        return 1;  // only the first entry, the program itself
      },
      &result);
  return result;
}

std::string orEmpty(const char* text) {
  return text != nullptr ? text : "";
}

TEST(SystemMonitor, RecordMatchesTheMachineTheProcessAndTheBundle) {
  // Declared before the monitor gathers, so the bundle fields checked below come from these
  // values.
  fnd::Bundle::declareMainBundle(
      {"Monitor Test", "com.example.MonitorTest", "MonitorTestExe", "42", "4.2"});
  FRCrashMonitorAPI* api = frcm_system_getAPI();

  // Disabled, it adds nothing.
  FRCrash_MonitorContext context = {};
  api->addContextualInfoToEvent(&context);
  EXPECT_EQ(context.System.systemName, nullptr);
  EXPECT_EQ(context.System.usableMemory, 0u);

  // before and after bracket the gathering, so appStartTime must format to one of those two
  // seconds.
  time_t before = time(nullptr);
  frcm_system_prepare();
  api->setEnabled(true);
  time_t after = time(nullptr);
  ASSERT_TRUE(api->isEnabled());
  // MemAvailable is sampled on both sides of the event so the monitor's reading can be checked
  // against a range.
  long long usableBefore = meminfoBytes("MemAvailable");
  api->addContextualInfoToEvent(&context);
  long long usableAfter = meminfoBytes("MemAvailable");
  const auto& s = context.System;

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_STREQ(s.systemName, "Linux");
  // The release's leading numbers: "6.1.0-18-amd64" gives "6.1", "6.1.76" gives "6.1.76".
  std::string release = names.release;
  ASSERT_NE(s.systemVersion, nullptr);
  // systemVersion must be a prefix of the kernel release text.
  EXPECT_EQ(release.rfind(s.systemVersion, 0), 0u) << release << " vs " << s.systemVersion;
  std::string dmi = fileText("/sys/class/dmi/id/product_name");
  // The expected machine is the DMI product name when that file is readable and non-empty, and
  // uname's machine otherwise.
  EXPECT_EQ(orEmpty(s.machine), dmi.empty() ? names.machine : dmi);
  EXPECT_EQ(s.model, nullptr);
  EXPECT_EQ(orEmpty(s.kernelVersion), fileText("/proc/version"));
  EXPECT_EQ(orEmpty(s.osVersion), osReleasePrettyName());
  EXPECT_FALSE(s.isJailbroken);
  EXPECT_EQ(orEmpty(s.bootTime), utc(procStat("btime")));
  ASSERT_NE(s.appStartTime, nullptr);
  EXPECT_TRUE(s.appStartTime == utc(before) || s.appStartTime == utc(after)) << s.appStartTime;

  EXPECT_EQ(orEmpty(s.executablePath), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_STREQ(s.executableName, "MonitorTestExe");
  EXPECT_STREQ(s.bundleID, "com.example.MonitorTest");
  EXPECT_STREQ(s.bundleName, "Monitor Test");
  EXPECT_STREQ(s.bundleVersion, "42");
  EXPECT_STREQ(s.bundleShortVersion, "4.2");
  std::string buildID = mainBuildID();
  ASSERT_FALSE(buildID.empty()) << "the test program has no build-id";
  EXPECT_EQ(orEmpty(s.appID), buildID);

  EXPECT_STREQ(s.cpuArchitecture, "x86_64");
  // The same type and subtype pair that ArchitectureNamesOfCPUTypes maps to "x86_64".
  EXPECT_EQ(s.cpuType, 0x1000007);
  EXPECT_EQ(s.cpuSubType, 3);
  EXPECT_EQ(s.binaryCPUType, 0x1000007);
  EXPECT_EQ(s.binaryCPUSubType, 3);

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The monitor's timezone must equal the local zone abbreviation.
  EXPECT_EQ(orEmpty(s.timezone), local.tm_zone);
  EXPECT_EQ(orEmpty(s.processName), fileText("/proc/self/comm"));
  EXPECT_EQ(s.processID, getpid());
  EXPECT_EQ(s.parentProcessID, getppid());
  // The hash must be exactly 40 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(orEmpty(s.deviceAppHash), std::regex("[0-9a-f]{40}")))
      << orEmpty(s.deviceAppHash);
  EXPECT_STREQ(s.buildType, "unknown");

  struct statvfs home;
  // Storage is checked only when HOME is set and statvfs on it succeeds.
  if (getenv("HOME") != nullptr && statvfs(getenv("HOME"), &home) == 0) {
    EXPECT_EQ(s.storageSize, uint64_t(home.f_blocks) * home.f_frsize);
  }
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  EXPECT_EQ(s.memorySize, uint64_t(info.totalram) * info.mem_unit);
  // Usable memory is measured at the event: it lies near what /proc/meminfo said around it.
  EXPECT_GE(double(s.usableMemory), 0.8 * double(std::min(usableBefore, usableAfter)));
  EXPECT_LE(double(s.usableMemory), 1.2 * double(std::max(usableBefore, usableAfter)));
  EXPECT_GT(s.freeMemory, 0u);
  EXPECT_LE(s.freeMemory, s.memorySize);

  // Disabling keeps the data; enabling again does not gather again.
  const char* firstHash = s.deviceAppHash;
  api->setEnabled(false);
  EXPECT_FALSE(api->isEnabled());
  api->setEnabled(true);
  FRCrash_MonitorContext again = {};
  api->addContextualInfoToEvent(&again);
  // An unchanged pointer shows that enabling again reused the data gathered earlier.
  EXPECT_EQ(again.System.deviceAppHash, firstHash);
  api->setEnabled(false);
}

// The patch number is dropped only when it is zero, text after the leading numbers is ignored, and
// an empty release gives "0.0".
TEST(SystemMonitor, VersionTextHasTwoPartsWhenThePatchIsZero) {
  struct Case {
    const char* release;
    const char* text;
  } cases[] = {
      {"10.13.0", "10.13"},       {"10.13.6", "10.13.6"}, {"6.1.0-18-amd64", "6.1"},
      {"6.5.13-arch1", "6.5.13"}, {"5.15", "5.15"},       {"", "0.0"},
  };
  for (const Case& c : cases) {
    char text[32];
    frcm_system_versionText(c.release, text, sizeof(text));
    EXPECT_STREQ(text, c.text) << c.release;
  }
}

TEST(SystemMonitor, ArchitectureNamesOfCPUTypes) {
  struct Case {
    int type;
    int subtype;
    const char* name;
  } cases[] = {{7, 0, "x86"},      {0x1000007, 3, "x86_64"}, {12, 6, "armv6"},
               {12, 9, "armv7"},   {12, 10, "armv7f"},       {12, 11, "armv7s"},
               {12, 12, "armv7k"}, {12, 13, nullptr},        {0x100000C, 0, nullptr}};
  // A subtype or type that is not in the table gives nullptr.
  for (const Case& c : cases) {
    EXPECT_STREQ(frcm_system_cpuArchitecture(c.type, c.subtype), c.name) << c.type;
  }
}

}  // namespace
