// Demangling through the C++ ABI's own demangler.
#include "FRCrash/Recording/Tools/FRDemangle.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Hands back the buffer that __cxa_demangle allocates with malloc, so the caller releases it with
// free; NULL or empty input returns NULL without calling it.
char* demangle(const char* mangled) {
  if (mangled == nullptr || mangled[0] == '\0') return nullptr;
  int status = 0;
  char* result = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A failing status and an empty text both become NULL. free(NULL) does nothing, so the buffer is
  // released in every failing case.
  if (status != 0 || result == nullptr || result[0] == '\0') {
    free(result);
    return nullptr;
  }
  return result;
}

}  // namespace

extern "C" {

char* frdemangle_cppSymbol(const char* mangledSymbol) {
  if (mangledSymbol == nullptr || strncmp(mangledSymbol, "_Z", 2) != 0) return nullptr;
  return demangle(mangledSymbol);
}

char* frdemangle_cppType(const char* mangledType) {
  return demangle(mangledType);
}

char* frdemangle_swiftSymbol(const char* mangledSymbol) {
  (void)mangledSymbol;
  return nullptr;
}

}  // extern "C"
