// Kernel queries by sysctl-style names ("kern.version", or two numbers {CTL_KERN, KERN_VERSION}).
// Linux has no sysctl call any more: a name is read from the /proc/sys entry it stands for
// ("kern.version" is /proc/sys/kernel/version), except "kern.boottime", which is the btime line
// of /proc/stat. Every failure is logged and answered with 0 (false, a zero time).
//
// Stack buffers only, but frsysctl_getMacAddress asks the socket layer for the interface index:
// for set-up code, not for a crashed process.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t frsysctl_int32(int major_cmd, int minor_cmd);
uint32_t frsysctl_uint32(int major_cmd, int minor_cmd);
int64_t frsysctl_int64(int major_cmd, int minor_cmd);
uint64_t frsysctl_uint64(int major_cmd, int minor_cmd);

int32_t frsysctl_int32ForName(const char* name);
uint32_t frsysctl_uint32ForName(const char* name);
int64_t frsysctl_int64ForName(const char* name);
uint64_t frsysctl_uint64ForName(const char* name);

// Copies the value's text (its trailing newline removed, NUL-terminated) into value and returns
// its size with the terminator. With value NULL, only the size needed is returned. A buffer too
// small for the whole text fails (0), as the kernel call would.
int frsysctl_string(int major_cmd, int minor_cmd, char* value, int maxSize);
int frsysctl_stringForName(const char* name, char* value, int maxSize);

struct timeval frsysctl_timeval(int major_cmd, int minor_cmd);
struct timeval frsysctl_timevalForName(const char* name);

// What /proc/<pid>/stat tells about a process.
typedef struct {
  int32_t pid;
  int32_t parentPid;
  char state;     // 'R', 'S', 'D', 'Z', 't', ...
  char name[16];  // the kernel's command name (at most 15 bytes)
} FRProcessInfo;

bool frsysctl_getProcessInfo(int pid, FRProcessInfo* procInfo);

// The first 6 bytes of the interface's hardware address into macAddressBuffer.
bool frsysctl_getMacAddress(const char* name, char* macAddressBuffer);

#ifdef __cplusplus
}
#endif
