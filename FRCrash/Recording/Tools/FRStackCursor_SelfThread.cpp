// A stack cursor over the calling thread's own stack.
#include "FRCrash/Recording/Tools/FRStackCursor_SelfThread.h"

#include <execinfo.h>

#include "FRCrash/Recording/Tools/FRStackCursor_Backtrace.h"

namespace {

typedef struct {
  FrameEntryBacktraceContext backtraceContext;
  uintptr_t backtrace[FRSC_MAX_SELF_THREAD_ENTRIES];
} SelfThreadContext;

static_assert(sizeof(SelfThreadContext) <= sizeof(void*) * FRSC_CONTEXT_SIZE,
              "the captured addresses must fit in the cursor");

// The first capture loads the unwinder; do it while the process is healthy.
__attribute__((constructor)) void primeBacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace

extern "C" __attribute__((noinline)) void frsc_initSelfThread(FRStackCursor* cursor,
                                                              int skipEntries) {
  SelfThreadContext* context = reinterpret_cast<SelfThreadContext*>(cursor->context);
  int count = backtrace(reinterpret_cast<void**>(context->backtrace), FRSC_MAX_SELF_THREAD_ENTRIES);
  // Skip this function's own frame too (and, in sanitizer builds, the sanitizer's interceptor of
  // backtrace, which stands between the two).
#ifdef QUAVE_SANITIZE
  const int ownFrames = 2;
#else
  const int ownFrames = 1;
#endif
  frsc_initWithBacktrace(cursor, context->backtrace, count, skipEntries + ownFrames);
}
