// Aborts that glibc announces before it raises SIGABRT: a failed assertion, a heap check and a
// fortify check. Built optimised with _FORTIFY_SOURCE and with assertions on, whatever the build
// type says, so that each check is really there.
#undef NDEBUG
#include <assert.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

__attribute__((noinline)) void facade_abort_assert(int value) {
  assert(value == 7 && "the value must be seven");
}

__attribute__((noinline)) void facade_abort_double_free(void) {
  char* volatile block = static_cast<char*>(malloc(24));
  free(block);
  free(block);
}

// The length comes from the caller, so the check is made at run time (__memcpy_chk).
__attribute__((noinline)) void facade_abort_fortify(const char* text) {
  char small[8];
  memcpy(small, text, strlen(text) + 1);
  __asm__ volatile("" : : "r"(small) : "memory");
}

}  // extern "C"
