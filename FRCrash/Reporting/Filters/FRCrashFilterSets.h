// Ready-made filter chains.
#pragma once

#include <memory>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"

class FRCrashFilterSets {
 public:
  // Each decoded report becomes its Apple-format text in reportStyle, then the line
  // "-------- User & System Data --------" between blank lines, then the pretty-printed,
  // key-sorted JSON of {"system": ..., "user": ...} from the report (for a report written while
  // handling a crash, from the first crash's report inside it); gzip data when compressed.
  // Reports of another format version are left out, as the Apple-format filter leaves them out.
  static std::shared_ptr<FRCrashReportFilter> appleFmtWithUserAndSystemData(int32_t reportStyle,
                                                                            bool compressed);
};
