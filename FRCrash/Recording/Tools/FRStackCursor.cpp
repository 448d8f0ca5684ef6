// The common part of every stack cursor. Crash-time code.
#include "FRCrash/Recording/Tools/FRStackCursor.h"

#include <string.h>

#include "FRCrash/Recording/Tools/FRDynamicLinker.h"

namespace {
// Used when no advance operation is given: the walk ends at once.
bool neverAdvance(FRStackCursor*) {
  return false;
}
}  // namespace

extern "C" {

void frsc_resetCursor(FRStackCursor* cursor) {
  cursor->state.currentDepth = 0;
  cursor->state.hasGivenUp = false;
  cursor->stackEntry.address = 0;
  cursor->stackEntry.imageAddress = 0;
  cursor->stackEntry.imageName = nullptr;
  cursor->stackEntry.symbolAddress = 0;
  cursor->stackEntry.symbolName = nullptr;
  cursor->stackEntry.foundByStackScan = false;
}

bool frsc_symbolicate(FRStackCursor* cursor) {
  Dl_info info;
  // A return address points after the call; the call itself is the byte before.
  if (cursor->stackEntry.address > 1 && frdl_dladdr(cursor->stackEntry.address - 1, &info)) {
    cursor->stackEntry.imageAddress = uintptr_t(info.dli_fbase);
    cursor->stackEntry.imageName = info.dli_fname;
    cursor->stackEntry.symbolAddress = uintptr_t(info.dli_saddr);
    cursor->stackEntry.symbolName = info.dli_sname;
    return true;
  }
  // Clearing on failure keeps the previous entry's image and symbol from staying attached to this
  // address.
  cursor->stackEntry.imageAddress = 0;
  cursor->stackEntry.imageName = nullptr;
  cursor->stackEntry.symbolAddress = 0;
  cursor->stackEntry.symbolName = nullptr;
  return false;
}

void frsc_initCursor(FRStackCursor* cursor, void (*resetCursor)(FRStackCursor*),
                     bool (*advanceCursor)(FRStackCursor*)) {
  cursor->symbolicate = frsc_symbolicate;
  cursor->advanceCursor = advanceCursor != nullptr ? advanceCursor : neverAdvance;
  cursor->resetCursor = resetCursor != nullptr ? resetCursor : frsc_resetCursor;
  // Reset runs through the installed pointer, so a custom reset can prepare its context storage.
  cursor->resetCursor(cursor);
}

}  // extern "C"
