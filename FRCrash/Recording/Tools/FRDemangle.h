// Readable forms of mangled names, for reports that are read back. Ordinary code: every result is
// newly allocated (the caller frees it), NULL when the name is not a mangled name of that language.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A C++ symbol ("_ZN3foo3barEv" -> "foo::bar()"). Only names with the "_Z" prefix: a plain C name
// such as "f" or "i" must not come back as the type it would also encode.
char* frdemangle_cppSymbol(const char* mangledSymbol);

// A C++ type as the run time names it ("St13runtime_error" -> "std::runtime_error").
char* frdemangle_cppType(const char* mangledType);

// There is no Swift on this platform: no name is a Swift symbol.
char* frdemangle_swiftSymbol(const char* mangledSymbol);

#ifdef __cplusplus
}
#endif
