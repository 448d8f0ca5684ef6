// File utilities that allocate, for ordinary code only: never call them after a crash.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The whole file (at most its last maxLength bytes when maxLength > 0), NUL-terminated, into a
// buffer allocated with malloc that the caller frees; its length into *length.
bool frfu_readEntireFile(const char* path, char** data, int* length, int maxLength);

// Deletes everything inside a directory (a file or link given as path is deleted itself); the
// directory stays. Links inside are removed as links. False when anything, the listing of a
// directory included, could not be deleted, and for paths ending in "." or "..".
bool frfu_deleteContentsOfPath(const char* path);

#ifdef __cplusplus
}
#endif
