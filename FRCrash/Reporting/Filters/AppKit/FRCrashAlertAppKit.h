// Alerts of the report filters as Qt message boxes (platform/appkit). Linking frcrash_appkit
// installs this presenter at start-up; it shows an alert only while the program has a Qt
// application object and answers headlessly otherwise, so that a program without one never
// waits for an answer nobody can give.
#pragma once

#include "FRCrash/Reporting/Filters/FRCrashReportFilterAlert.h"

long FRCrashAlertAppKitPresent(const FRCrashAlertRequest& request);

extern "C" void frcrash_alertAppKitAnchor(void);
