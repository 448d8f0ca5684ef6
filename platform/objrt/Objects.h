// The runtime's value classes: strings, numbers, dates, arrays, URLs and blocks, each built in the
// layout ObjRTLayout.h gives its family. The plain constructors pick the tagged-pointer form where
// the value fits; the *WithForm / *Stored constructors build one stored form on purpose, so that
// every form the crash recorder reads can be made and looked at.
//
// Every constructor answers an object the caller owns one reference to (objrt_release it);
// immortal objects (constant strings, the empty array) and tagged pointers ignore the release.
// Constructors that take objects (arrays, URLs) retain them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/objrt/Runtime.h"

// ---- Strings -----------------------------------------------------------------------------------

enum class objrt_string_form {
  tagged,                   // a tagged pointer: at most 11 characters the tagged table can hold
  inlineExplicitLength,     // characters after a 32-bit length at +16
  inlineLengthByte,         // a length byte at +16, then the characters (8-bit, at most 255)
  outOfLineExplicitLength,  // buffer address at +16, 64-bit length at +24
  outOfLineLengthByte,      // buffer address at +16; the buffer starts with the length byte
  constant,                 // "__NSCFConstantString": immortal, out of line, explicit length
};

// A string of the UTF-8 text: tagged where it fits, else inline, with 8-bit characters when the
// text is ASCII and UTF-16 ones otherwise. Null for text that is not valid UTF-8.
id objrt_string_create(const char* utf8);
// The text in one form; utf16 stores UTF-16 characters (not for the length-byte and tagged
// forms). Null when the form cannot hold the text.
id objrt_string_createWithForm(const char* utf8, objrt_string_form form, bool utf16 = false);
// UTF-16 characters as given, unpaired surrogates included (to build malformed strings too).
id objrt_string_createUTF16(const uint16_t* characters, size_t count,
                            objrt_string_form form = objrt_string_form::inlineExplicitLength);

bool objrt_isString(id object);
size_t objrt_string_length(id string);     // in characters (UTF-16 units for UTF-16 strings)
std::string objrt_string_UTF8(id string);  // empty for a non-string

// ---- Numbers -----------------------------------------------------------------------------------

// A number of the type (OBJRT_NUMBER_*) read from value in the type's own width: tagged when the
// type is an integer type and the value fits in 56 bits. Null for a type outside 1 to 16.
id objrt_number_create(int type, const void* value);
id objrt_number_createStored(int type, const void* value);  // always "__NSCFNumber"
id objrt_number_withInt64(int64_t value);
id objrt_number_withDouble(double value);

bool objrt_isNumber(id object);
int64_t objrt_number_int64Value(id number);
double objrt_number_doubleValue(id number);

extern "C" {
// The number's type; a tagged number answers the integer type it was made with.
int CFNumberGetType(id number);
bool CFNumberIsFloatType(id number);
}

// ---- Dates -------------------------------------------------------------------------------------

// Seconds since the reference date: tagged when the value's low 4 bits are 0.
id objrt_date_create(double seconds);
id objrt_date_createStored(double seconds);  // always "__NSDate"
bool objrt_isDate(id object);
double objrt_date_seconds(id date);

// ---- Arrays ------------------------------------------------------------------------------------

// "__NSArray0" (the one empty array) or "__NSArrayI" with the elements inline.
id objrt_array_create(const id* elements, size_t count);
id objrt_array_createMutable();  // "__NSArrayM"
void objrt_array_addObject(id mutableArray, id element);

enum class objrt_cfarray_storage { inlined, inlinedWithCallbacks, deque };
// "__NSCFArray" with its elements in the given storage.
id objrt_cfarray_create(const id* elements, size_t count, objrt_cfarray_storage storage);

bool objrt_isArray(id object);
size_t objrt_array_count(id array);
id objrt_array_objectAtIndex(id array, size_t index);  // null past the end

// ---- URLs --------------------------------------------------------------------------------------

id objrt_url_create(id string, id baseURL = nullptr);  // "NSURL"; retains both
id objrt_url_createWithText(const char* utf8);
id objrt_url_string(id url);

// ---- Blocks ------------------------------------------------------------------------------------

typedef struct objrt_block_descriptor {
  uintptr_t reserved;
  uintptr_t size;  // of the whole block
} objrt_block_descriptor;

// Makes storage a block of the process's lifetime ("__NSGlobalBlock__") or one on the caller's
// stack ("__NSStackBlock__"); neither is reference counted.
id objrt_block_initGlobal(objrt_block* storage, void (*invoke)(void*, ...),
                          const objrt_block_descriptor* descriptor);
id objrt_block_initStack(objrt_block* storage, void (*invoke)(void*, ...),
                         const objrt_block_descriptor* descriptor);
// A copy on the heap ("__NSMallocBlock__"), reference counted; a heap block answers itself,
// retained.
id objrt_block_copy(id block);
void objrt_block_invoke(id block);
