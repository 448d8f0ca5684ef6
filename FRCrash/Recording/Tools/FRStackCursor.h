// Crash-time code: async-signal-safe, no allocation, no locks.
// A stack cursor walks one thread's call stack, one return address per step, and can name the
// image and symbol of the current entry. The caller owns the cursor (usually on its stack); each
// kind keeps its state in the cursor's context storage.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Words of per-kind storage: enough for 97 captured return addresses and their bookkeeping.
#define FRSC_CONTEXT_SIZE 100
// Depth beyond which a walk is taken as a stack overflow.
#define FRSC_STACK_OVERFLOW_THRESHOLD 150

typedef struct FRStackCursor {
  struct {
    uintptr_t address;        // instruction (return) address
    uintptr_t imageAddress;   // header of the image that holds it
    const char* imageName;    // points into the loaded images
    uintptr_t symbolAddress;  // start of the nearest symbol
    const char* symbolName;   // points into the loaded images
    // The address is a word that a scan of the stack took for a return address (it follows a
    // call instruction in a loaded image), not one the registers, the call frame information or
    // the frame-pointer chain proved: likely, but not certain.
    bool foundByStackScan;
  } stackEntry;
  struct {
    int32_t currentDepth;
    bool hasGivenUp;  // the depth limit was reached
  } state;
  void (*resetCursor)(struct FRStackCursor*);
  bool (*advanceCursor)(struct FRStackCursor*);
  bool (*symbolicate)(struct FRStackCursor*);
  void* context[FRSC_CONTEXT_SIZE];
} FRStackCursor;

// Installs the operations (NULL: a reset that clears entry and state, an advance that answers
// false) and the symbolicator, then resets the cursor.
void frsc_initCursor(FRStackCursor* cursor, void (*resetCursor)(FRStackCursor*),
                     bool (*advanceCursor)(FRStackCursor*));
// The default reset: clears the entry and the state.
void frsc_resetCursor(FRStackCursor* cursor);
// The default symbolicator: names the image and symbol of address - 1 (the call instruction).
bool frsc_symbolicate(FRStackCursor* cursor);

#ifdef __cplusplus
}
#endif
