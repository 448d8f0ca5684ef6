// A stack cursor over a list of return addresses. Crash-time code.
#include "FRCrash/Recording/Tools/FRStackCursor_Backtrace.h"

namespace {

bool advanceCursor(FRStackCursor* cursor) {
  const FrameEntryBacktraceContext* context =
      reinterpret_cast<const FrameEntryBacktraceContext*>(cursor->context);
  // No list is an empty walk.
  if (context->backtrace == nullptr) return false;
  int endDepth = context->backtraceLength - context->skipEntries;
  if (cursor->state.currentDepth < endDepth) {
    uintptr_t address = context->backtrace[context->skipEntries + cursor->state.currentDepth];
    // 0 and 1 mark the end of a captured list.
    if (address <= 1) return false;
    cursor->stackEntry.address = address;
    cursor->state.currentDepth++;
    return true;
  }
  return false;
}

}  // namespace

extern "C" void frsc_initWithBacktrace(FRStackCursor* cursor, const uintptr_t* backtrace,
                                       int backtraceLength, int skipEntries) {
  frsc_initCursor(cursor, frsc_resetCursor, advanceCursor);
  FrameEntryBacktraceContext* context =
      reinterpret_cast<FrameEntryBacktraceContext*>(cursor->context);
  context->skipEntries = skipEntries < 0 ? 0 : skipEntries;
  context->backtraceLength = backtraceLength;
  context->backtrace = backtrace;
}
