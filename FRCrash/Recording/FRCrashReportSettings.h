// The report writer's configuration, set before a crash (by the crash facade). Ordinary code: the
// setters allocate and lock; the crash path reads what they publish (FRCrashReport.h) without
// either.
#pragma once

#include "FRCrash/Recording/FRCrashReport.h"

#ifdef __cplusplus
extern "C" {
#endif

// A JSON text whose members open the report's "user" object; NULL for none. The text is copied.
void frcrashreport_setUserInfoJSON(const char* userInfoJSON);

// Whether a standard report describes what registers and stack words point at
// ("notable_addresses" of the crashed thread).
void frcrashreport_setIntrospectMemory(bool shouldIntrospectMemory);

// Class names whose instances are never looked into. The names are copied; NULL or a count of 0
// or less clears the list.
void frcrashreport_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length);

// Called while the report's "user" object is open; what it adds becomes members of "user".
// NULL for none.
void frcrashreport_setUserSectionWriteCallback(FRReportWriteCallback userSectionWriteCallback);

#ifdef __cplusplus
}
#endif
