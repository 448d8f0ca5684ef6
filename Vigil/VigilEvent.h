// The Vigil event of one stored crash report: the top level that the Vigil sink sends, built from
// a report interpreter. The sink's operations of the same names forward here.
#pragma once

#include <cstddef>

#include "Vigil/ReportInterpreter.h"
#include "platform/foundation/Value.h"

// Texts longer than this are cut (at a character boundary, "..." appended) so that one huge
// exception reason or user value cannot make the server refuse, and so lose, the whole event.
inline constexpr size_t kVigilMaxStringLength = 16 * 1024;

class VigilEvent {
 public:
  // The event for a report. A report of a type without an interpreter (a deadlock report) still
  // gives an event: everything but the exception interface, with the crashed thread's trace kept
  // in the thread list.
  static fnd::Value convertReport(const fnd::Value& report);
  // "exception", "threads", "contexts", "breadcrumbs" and "debug_meta", each when present.
  static fnd::Value getInterfaces(const ReportInterpreter& interpreter);
  // Cuts every text (in containers too) longer than maxLength bytes; returns how many were cut.
  static size_t limitStringLengths(fnd::Value& value, size_t maxLength = kVigilMaxStringLength);
};
