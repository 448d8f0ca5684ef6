// Kernel queries by name and number against what the tests read from /proc and uname themselves,
// and the messages of each kind of failure.
#include "FRCrash/Recording/Tools/FRSysCtl.h"

#include <gtest/gtest.h>
#include <linux/sysctl.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/OutputCapture.h"

using testsupport::OutputCapture;
using testsupport::readFile;

namespace {

// Removes every trailing newline, because /proc files end their single value with one.
std::string withoutNewline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Reads the first token of each line of /proc/stat and skips the rest of the line unless the token
// is btime; returns 0 if no such line exists.
long long bootTimeFromProc() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

TEST(FRSysCtl, StringsByNameAndByNumberAreTheProcSysEntries) {
  std::string version = withoutNewline(readFile("/proc/sys/kernel/version"));
  ASSERT_FALSE(version.empty());
  char buffer[512];
  // With a null buffer and size 0, the call reports the size needed, which is the text length plus
  // the terminating zero.
  EXPECT_EQ(frsysctl_stringForName("kern.version", nullptr, 0), int(version.size()) + 1);
  EXPECT_EQ(frsysctl_stringForName("kern.version", buffer, sizeof(buffer)),
            int(version.size()) + 1);
  EXPECT_EQ(buffer, version);

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  // A query by number (CTL_KERN, KERN_OSRELEASE) must reach the same value as the uname release
  // field.
  EXPECT_GT(frsysctl_string(CTL_KERN, KERN_OSRELEASE, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, names.release);
}

TEST(FRSysCtl, IntegersKeepTheirWidth) {
  // The 32-bit, unsigned 64-bit and numeric 64-bit queries must all return the same pid_max read
  // directly from /proc.
  long long pidMax = std::stoll(readFile("/proc/sys/kernel/pid_max"));
  EXPECT_EQ(frsysctl_int32ForName("kern.pid_max"), pidMax);
  EXPECT_EQ(frsysctl_uint64ForName("kern.pid_max"), uint64_t(pidMax));
  EXPECT_EQ(frsysctl_int64(CTL_KERN, KERN_PIDMAX), pidMax);

  // fs.file-max is usually far beyond 32 bits: the 32-bit query refuses it instead of cutting it.
  std::string fileMax = withoutNewline(readFile("/proc/sys/fs/file-max"));
  unsigned long long value = std::stoull(fileMax);
  EXPECT_EQ(frsysctl_uint64ForName("fs.file-max"), value);
  // The refusal can only be checked on systems whose value exceeds 32 bits; the logged text is the
  // ERANGE message.
  if (value > UINT32_MAX) {
    OutputCapture capture;
    EXPECT_EQ(frsysctl_uint32ForName("fs.file-max"), 0u);
    EXPECT_NE(capture.text().find("Numerical result out of range"), std::string::npos);
  }
}

TEST(FRSysCtl, BootTimeIsTheKernelsBtime) {
  struct timeval boot = frsysctl_timevalForName("kern.boottime");
  EXPECT_EQ(boot.tv_sec, bootTimeFromProc());
  // btime counts whole seconds, so the microseconds must be zero.
  EXPECT_EQ(boot.tv_usec, 0);
}

TEST(FRSysCtl, FailuresAreLoggedWithTheQueryAndAnsweredWithZero) {
  OutputCapture capture;
  // Four bytes cannot hold the kernel version, which yields the ENOMEM message in the log.
  char buffer[4];
  EXPECT_EQ(frsysctl_int32ForName("kern.no_such_entry"), 0);
  EXPECT_EQ(frsysctl_uint32(CTL_KERN, 9999), 0u);
  EXPECT_EQ(frsysctl_stringForName("kern.version", buffer, sizeof(buffer)), 0);  // too small
  EXPECT_EQ(frsysctl_int64ForName("kern.version"), 0);                           // not a number
  // A name containing path components must be rejected with EINVAL rather than read as a file.
  EXPECT_EQ(frsysctl_stringForName("kern.../../../etc/passwd", nullptr, 0), 0);
  EXPECT_EQ(frsysctl_timevalForName("kern.no_such_entry").tv_sec, 0);
  EXPECT_EQ(frsysctl_timeval(CTL_KERN, 9999).tv_sec, 0);
  std::string log = capture.text();
  // Each log line names the call form used and the query; numeric queries print their numbers
  // joined by a comma, with CTL_KERN shown as 1.
  for (const char* line : {
           "Could not get sysctlbyname(name, &value, &size, NULL, 0) value for kern.no_such_entry: "
           "No such file or directory",
           "Could not get sysctl(cmd, sizeof(cmd)/sizeof(*cmd), &value, &size, NULL, 0) value for "
           "1,9999: No such file or directory",
           "Could not get sysctlbyname(name, value, &size, NULL, 0) value for kern.version: "
           "Cannot allocate memory",
           "Could not get sysctlbyname(name, &value, &size, NULL, 0) value for kern.version: "
           "Invalid argument",
           "Could not get sysctlbyname(name, value, &size, NULL, 0) value for "
           "kern.../../../etc/passwd: Invalid argument",
           "Could not get timeval value for kern.no_such_entry: No such file or directory",
           "Could not get timeval value for 1,9999: No such file or directory",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(FRSysCtl, ProcessInfoOfThisProcess) {
  FRProcessInfo info;
  ASSERT_TRUE(frsysctl_getProcessInfo(getpid(), &info));
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.parentPid, getppid());
  EXPECT_EQ(info.name, withoutNewline(readFile("/proc/self/comm")));
  // The process is running while it reads its own state, so the state letter must be R.
  EXPECT_EQ(info.state, 'R');

  OutputCapture capture;
  // A negative pid must fail and log the ESRCH text with the pid.
  EXPECT_FALSE(frsysctl_getProcessInfo(-5, &info));
  EXPECT_NE(capture.text().find("Could not get the name for process -5: No such process"),
            std::string::npos)
      << capture.text();
}

TEST(FRSysCtl, HardwareAddressOfAnInterface) {
  // Filled with ones so the test can see that the loopback address, all zeros, was actually
  // written.
  char address[6] = {1, 1, 1, 1, 1, 1};
  // The loopback check runs only where an interface named lo exists.
  if (if_nametoindex("lo") != 0) {
    ASSERT_TRUE(frsysctl_getMacAddress("lo", address));
    EXPECT_EQ(std::string(address, 6), std::string(6, '\0'));
  }
  OutputCapture capture;
  // An unknown interface name must fail at the index lookup, which logs the ENODEV text.
  EXPECT_FALSE(frsysctl_getMacAddress("nosuchif0", address));
  EXPECT_NE(capture.text().find("Could not get interface index for nosuchif0: No such device"),
            std::string::npos)
      << capture.text();
}

}  // namespace
