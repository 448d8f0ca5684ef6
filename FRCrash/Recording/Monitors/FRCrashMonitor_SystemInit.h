// Gathers the system monitor's record: the kernel, the distribution, the machine, the process
// and the main bundle. Ordinary code (it reads files, hashes and allocates the texts, which live
// for the process); the crash-time half is FRCrashMonitor_System.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Lets the system monitor gather its record when it is first enabled (at once, if it is enabled
// already). Call it before the monitors are enabled; the crash facade's install does.
void frcm_system_prepare(void);

// The system version text of a kernel release: its first three numbers as "major.minor.patch",
// or "major.minor" when the patch number is 0 ("6.1.0-18-amd64" gives "6.1"). At least 32 bytes.
void frcm_system_versionText(const char* release, char* buffer, int bufferSize);

// The architecture name for a CPU type and subtype ("x86_64" for 0x1000007), or NULL.
const char* frcm_system_cpuArchitecture(int cpuType, int cpuSubType);

#ifdef __cplusplus
}
#endif
