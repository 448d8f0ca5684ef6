// Crash-time code: async-signal-safe, no allocation, no locks.
// Questions about objects of the object runtime (platform/objrt/ObjRTLayout.h), answered from raw
// memory: the runtime itself cannot be asked inside a crash, its locks may be held and its data
// broken. Every read goes through the safe copy, so any address may be passed: what cannot be read
// or does not look like the runtime's structures answers unknown, none, 0, an empty text or false.
// Every function here is safe to call from a signal handler.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  FRObjCTypeUnknown = 0,
  FRObjCTypeClass = 1,
  FRObjCTypeObject = 2,
  FRObjCTypeBlock = 3,
} FRObjCType;

// The well-known class families (4 and 6: values stored reports rely on).
typedef enum {
  FRObjCClassTypeUnknown = 0,
  FRObjCClassTypeString = 1,
  FRObjCClassTypeDate = 2,
  FRObjCClassTypeURL = 3,
  FRObjCClassTypeArray = 4,
  FRObjCClassTypeNumber = 6,
} FRObjCClassType;

// An instance variable of a class. name and type point into the class's own (checked) memory.
typedef struct {
  const char* name;
  const char* type;  // type encoding: "@" an object, "q" a 64-bit integer, ...
  int index;         // position in the class's list
} FRObjCIvar;

// Limits of the work one question may do on hostile memory.
#define FROBJC_MAX_NAME_LENGTH 128
#define FROBJC_MAX_TYPE_ENCODING_LENGTH 100
#define FROBJC_MAX_SUPERCLASS_STEPS 20
// A list that claims more instance variables than this is not taken for one.
#define FROBJC_MAX_IVAR_COUNT 1024

// Class, object (any tagged pointer too), block, or unknown.
FRObjCType frobjc_objectType(const void* objectOrClass);

// The class name of an object (for a tagged pointer, the name of its tag's class), or NULL.
const char* frobjc_objectClassName(const void* object);
// A class's own name, or NULL.
const char* frobjc_className(const void* cls);

// The family of an object's class.
FRObjCClassType frobjc_objectClassType(const void* object);
// Whether the object's memory holds what its family's layout needs.
bool frobjc_isValidObject(const void* object);

bool frobjc_isTaggedPointer(const void* pointer);
// A tagged pointer whose tag belongs to a known family (string, number, date).
bool frobjc_isValidTaggedPointer(const void* pointer);
// The value shifted right by 8 bits.
uintptr_t frobjc_taggedPointerPayload(const void* pointer);

// Copies a string object's characters as NUL-terminated UTF-8 into dst (bufferSize bytes with the
// terminator) and answers the number of bytes written before the terminator. The text is always
// well-formed UTF-8: bytes that are not are written as '?', and the text ends at an embedded NUL.
int frobjc_copyStringContents(const void* string, char* dst, int bufferSize);
// The string's length in its own characters (bytes or UTF-16 units); 0 when unreadable.
int64_t frobjc_stringLength(const void* string);

// Seconds since the runtime's reference date; 0 when unreadable.
double frobjc_dateContents(const void* date);

// A number object's value; NaN (float) or 0 (integer) for an unknown number type.
double frobjc_numberAsFloat(const void* number);
int64_t frobjc_numberAsInteger(const void* number);
bool frobjc_numberIsFloat(const void* number);

// The element count of an array object (0 for anything else).
int64_t frobjc_arrayCount(const void* array);
// Copies up to maxCount element pointers; answers the number copied (0 when the elements are not
// stored where they can be read, as in a mutable array).
int frobjc_arrayContents(const void* array, uintptr_t* contents, int maxCount);

// The class's own instance variables (not its superclasses').
int frobjc_ivarCount(const void* cls);
// The first entries, up to maxCount, that pass the name and type checks; answers their number.
int frobjc_ivarList(const void* cls, FRObjCIvar* dstIvars, int maxCount);
bool frobjc_ivarNamed(const void* cls, const char* name, FRObjCIvar* dst);
// Copies the value of instance variable ivarIndex of the object's class into dst, when its size
// is at most dstSize. For a tagged number or date: the value itself (8 bytes), whatever the index.
bool frobjc_ivarValue(const void* object, int ivarIndex, void* dst, int dstSize);

#ifdef __cplusplus
}
#endif
