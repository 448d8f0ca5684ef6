// Set-up for the signal monitor that needs the dynamic linker: finds where the C library keeps the
// message it prints before it aborts. Ordinary code, run at install; the crash-time half is
// FRCrashMonitor_Signal.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Hands the signal monitor the C library's abort-message variable (glibc's __abort_msg, a private
// symbol of glibc that has kept its layout for many releases), or nothing when the C library does
// not have it. The crash facade's install calls it.
void frcm_signal_prepare(void);

#ifdef __cplusplus
}
#endif
