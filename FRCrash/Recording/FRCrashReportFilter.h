// The contract of every report filter and sink: an ordered list of reports in, one completion
// with the filtered list, a completed flag and an optional error out. Chains of filters, the
// installations and the crash facade's send path all speak it. It sits beside the facade, the
// lowest layer that uses it; the filters and sinks under FRCrash/Reporting implement it.
#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// filteredReports: the output list (an array value) or none. completed: true when the filter
// finished and the list is its whole output; false stops the chain (filteredReports then holds
// what was done before the stop, or none). error: may come with either flag.
using FRCrashFilterCompletion =
    std::function<void(fnd::Value filteredReports, bool completed, fnd::OptionalError error)>;

class FRCrashReportFilter {
 public:
  virtual ~FRCrashReportFilter() = default;

  // Calls onCompletion once (through frcrash_callCompletion), possibly later and on another
  // thread. An absent completion is allowed.
  virtual void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) = 0;
};

// Every completion call goes through here: an absent completion is skipped.
inline void frcrash_callCompletion(const FRCrashFilterCompletion& onCompletion,
                                   fnd::Value filteredReports, bool completed,
                                   fnd::OptionalError error) {
  if (onCompletion) {
    onCompletion(std::move(filteredReports), completed, std::move(error));
  }
}
