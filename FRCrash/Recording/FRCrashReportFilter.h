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

// Which reports reached their destination. A chain that completes (true) has delivered every
// report it was given. A delivering sink that could not deliver them all stops the chain
// (completed false) with, as its list, exactly the reports the server stored and an error marked
// by frcrash_deliveryError; the crash facade deletes those reports, found by their report IDs
// ("report"/"id"), and keeps every other. A
// stop whose error is not so marked (a filter that failed, a sink that echoes its input) has
// delivered nothing as far as the facade can tell; a stop without any error is a person's "don't
// send" (an alert's second button).
inline constexpr const char* kFRCrashDeliveredReportsListedKey = "FRCrashDeliveredReportsListed";

// The error, marked as one that comes with the list of the reports delivered.
inline fnd::Error frcrash_deliveryError(const fnd::Error& error) {
  fnd::Value info =
      error.userInfo().isDictionary() ? error.userInfo().mutableCopy() : fnd::Value::dictionary();
  info.set(kFRCrashDeliveredReportsListedKey, fnd::Value(true));
  return fnd::Error(error.domain(), error.code(), info);
}

inline bool frcrash_isDeliveryError(const fnd::OptionalError& error) {
  return error && error->userInfo().get(kFRCrashDeliveredReportsListedKey).boolValue();
}

// Every completion call goes through here: an absent completion is skipped.
inline void frcrash_callCompletion(const FRCrashFilterCompletion& onCompletion,
                                   fnd::Value filteredReports, bool completed,
                                   fnd::OptionalError error) {
  if (onCompletion) {
    onCompletion(std::move(filteredReports), completed, std::move(error));
  }
}
