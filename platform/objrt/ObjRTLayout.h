// Crash-time code: async-signal-safe, no allocation, no locks.
// The memory layout of the object runtime, x86-64.
//
// The runtime (Runtime.h) builds its classes and objects exactly in this shape, and the crash
// recorder's introspection reads the same shape out of a crashed process's memory without asking
// the runtime anything. So this header is the one place both sides agree on: structures,
// flag bits, the tagged-pointer encoding and the class families' object layouts. It holds only
// types and constants, so crash-time code may include it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Classes --------------------------------------------------------------------------------

// Five words. The metaclass is the class's class; a metaclass's isa is the root metaclass.
typedef struct objrt_class {
  struct objrt_class* isa;
  struct objrt_class* superclass;
  void* cacheBuckets;  // method cache: the runtime's own business, never read by introspection
  uintptr_t cacheMaskAndOccupied;
  uintptr_t dataBits;  // objrt_class_rw* with flag bits in the low 3 bits (mask them off)
} objrt_class;

#define OBJRT_CLASS_DATA_MASK (~(uintptr_t)7)

// Read-write class data: 192 bytes, of which the runtime uses the first words.
typedef struct objrt_class_rw {
  uint32_t flags;
  uint32_t version;
  const struct objrt_class_ro* ro;
  void* methods;  // the runtime's method table (Runtime.cpp)
  void* reserved[21];
} objrt_class_rw;

// Read-only class data: 72 bytes.
typedef struct objrt_class_ro {
  uint32_t flags;  // OBJRT_RO_*
  uint32_t instanceStart;
  uint32_t instanceSize;
  uint32_t reserved;
  const uint8_t* ivarLayout;
  const char* name;
  const void* baseMethods;
  const void* baseProtocols;
  const struct objrt_ivar_list* ivars;
  const uint8_t* weakIvarLayout;
  const void* baseProperties;
} objrt_class_ro;

#define OBJRT_RO_META 0x1u
#define OBJRT_RO_ROOT 0x2u

// Instance variables: a header, then `count` entries of `entsizeAndFlags` bytes each.
typedef struct objrt_ivar {
  int32_t* offset;  // where the variable sits in an instance
  const char* name;
  const char* type;  // type encoding, e.g. "@" for an object, "q" for a 64-bit integer
  uint32_t alignmentRaw;
  uint32_t size;
} objrt_ivar;

typedef struct objrt_ivar_list {
  uint32_t entsizeAndFlags;  // entry size in the low 16 bits
  uint32_t count;
  objrt_ivar first;  // followed by count - 1 more
} objrt_ivar_list;

#define OBJRT_IVAR_LIST_ENTSIZE_MASK 0xFFFFu

// ---- Objects --------------------------------------------------------------------------------

// Every object begins with its class word: the class's address, or a non-pointer form (bit 0 set)
// that holds the class address in bits 3 to 46 and the runtime's own data (reference count,
// flags) in the other bits.
#define OBJRT_ISA_NONPOINTER_BIT 0x1u
#define OBJRT_ISA_CLASS_MASK 0x00007FFFFFFFFFF8ull

// ---- Tagged pointers ------------------------------------------------------------------------

// A value with bit 0 set is a tagged pointer: bits 1 to 3 the tag, bits 4 to 7 extra information
// (a string's length), bits 8 and up the payload.
#define OBJRT_TAGGED_POINTER_BIT 0x1u
#define OBJRT_TAG_SHIFT 1
#define OBJRT_TAG_MASK 0x7u
#define OBJRT_TAG_EXTRA_SHIFT 4
#define OBJRT_TAG_EXTRA_MASK 0xFu
#define OBJRT_TAG_PAYLOAD_SHIFT 8

enum {
  OBJRT_TAG_ATOM = 0,
  OBJRT_TAG_UNUSED_1 = 1,
  OBJRT_TAG_STRING = 2,
  OBJRT_TAG_NUMBER = 3,
  OBJRT_TAG_INDEX_PATH = 4,
  OBJRT_TAG_MANAGED_OBJECT_ID = 5,
  OBJRT_TAG_DATE = 6,
  OBJRT_TAG_UNUSED_7 = 7,
};

// Tagged strings of 8 to 11 characters store indexes into this table: 6 bits each for 8 and 9
// characters (first character in the highest bits), 5 bits each for 10 and 11 (into the first 32
// characters). Up to 7 characters are stored as bytes, lowest payload byte first.
#define OBJRT_TAGGED_STRING_TABLE "etaoinsrhdlucmfywgpbvkxqjzETAOINSRHDLUCMFYWGPBVKXQJZ0123456789._"
#define OBJRT_TAGGED_STRING_MAX_BYTES 7
#define OBJRT_TAGGED_STRING_MAX_SIX_BIT 9
#define OBJRT_TAGGED_STRING_MAX_FIVE_BIT 11

// ---- Class families -------------------------------------------------------------------------

// Objects of the string, array and number families begin with a 16-byte header: the class word,
// then an info word whose low byte is the object's flags byte (the rest is the runtime's).
typedef struct objrt_base {
  uintptr_t isa;
  uint64_t info;
} objrt_base;

#define OBJRT_INFO_FLAGS(info) ((uint8_t)((info)&0xFFu))

// Strings ("__NSCFString", "__NSCFConstantString"). Flags byte:
//   0x60 any set: characters out of line, the buffer's address in the third word; clear: inline,
//                 right after the header (after the length word when there is one);
//   0x04 with 0x01 clear: a length byte precedes the characters and is the length; otherwise an
//                 explicit length follows the header (64-bit at +24 when out of line, 32-bit at
//                 +16 inline);
//   0x10: UTF-16 characters; clear: 8-bit characters.
#define OBJRT_STRING_MUTABLE 0x01u
#define OBJRT_STRING_HAS_LENGTH_BYTE 0x04u
#define OBJRT_STRING_HAS_NULL_BYTE 0x08u
#define OBJRT_STRING_UNICODE 0x10u
#define OBJRT_STRING_OUT_OF_LINE_MASK 0x60u
#define OBJRT_STRING_LENGTH_BYTE_TEST 0x05u  // (flags & 0x05) == 0x04: the length byte counts

typedef struct objrt_string_inline {  // inline with explicit length
  objrt_base base;
  uint32_t length;
  // characters follow at +20
} objrt_string_inline;

// Right after the 32-bit length: not sizeof(objrt_string_inline), which pads to 24.
#define OBJRT_STRING_INLINE_CHARACTERS_OFFSET 20

typedef struct objrt_string_outofline {
  objrt_base base;
  const void* buffer;  // +16
  int64_t length;      // +24, when the length is explicit
} objrt_string_outofline;

// Numbers ("__NSCFNumber"): the flags byte is the number's type (OBJRT_NUMBER_*, the values 1 to
// 16 of the platform's number types), and the value sits at +16 in the type's own width.
typedef struct objrt_number {
  objrt_base base;
  union {
    int8_t s8;
    int16_t s16;
    int32_t s32;
    int64_t s64;
    float f32;
    double f64;
  } value;       // +16
  uint64_t pad;  // 24 bytes follow the class word
} objrt_number;

enum {
  OBJRT_NUMBER_SINT8 = 1,
  OBJRT_NUMBER_SINT16 = 2,
  OBJRT_NUMBER_SINT32 = 3,
  OBJRT_NUMBER_SINT64 = 4,
  OBJRT_NUMBER_FLOAT32 = 5,
  OBJRT_NUMBER_FLOAT64 = 6,
  OBJRT_NUMBER_CHAR = 7,
  OBJRT_NUMBER_SHORT = 8,
  OBJRT_NUMBER_INT = 9,
  OBJRT_NUMBER_LONG = 10,
  OBJRT_NUMBER_LONG_LONG = 11,
  OBJRT_NUMBER_FLOAT = 12,
  OBJRT_NUMBER_DOUBLE = 13,
  OBJRT_NUMBER_INDEX = 14,
  OBJRT_NUMBER_INTEGER = 15,
  OBJRT_NUMBER_CGFLOAT = 16,
};

// Dates ("__NSDate"): seconds since the reference date as a 64-bit float right after the class
// word.
typedef struct objrt_date {
  uintptr_t isa;
  double seconds;  // +8
} objrt_date;

// Immutable and mutable arrays ("__NSArray0", "__NSArrayI", "__NSArrayM"): the count in the second
// word; an immutable array's elements inline from the third word. A mutable array's storage is
// the runtime's own.
typedef struct objrt_array {
  uintptr_t isa;
  uint64_t count;  // +8
  // immutable: elements follow at +16
} objrt_array;

// The bridged array ("__NSCFArray"): the count in the third word; the flags byte's low two bits
// say where the elements are: 2, in a separate store after its 16-byte header; 0, inline after
// the 48-byte header (88 bytes when flag bits 0x0C are both set: custom callbacks sit first).
typedef struct objrt_cfarray {
  objrt_base base;
  int64_t count;      // +16
  int64_t mutations;  // +24
  int32_t mutationInProgress;
  int32_t pad;
  void* store;  // +40
} objrt_cfarray;

typedef struct objrt_cfarray_store {
  uint64_t leftIndex;
  uint64_t capacity;
  // elements follow at +16
} objrt_cfarray_store;

#define OBJRT_CFARRAY_STORAGE_MASK 0x3u
#define OBJRT_CFARRAY_STORAGE_INLINE 0x0u
#define OBJRT_CFARRAY_STORAGE_DEQUE 0x2u
#define OBJRT_CFARRAY_CALLBACK_BITS 0x0Cu
#define OBJRT_CFARRAY_HEADER_SIZE 48
#define OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS 88

// URLs ("NSURL"): the URL's text is a string object at +24.
typedef struct objrt_url {
  objrt_base base;
  uint32_t flags;      // +16
  uint32_t encoding;   // +20
  const void* string;  // +24
  const void* baseURL;
} objrt_url;

// Blocks: classes of the "NSBlock" family ("__NSGlobalBlock__", "__NSStackBlock__",
// "__NSMallocBlock__"; their superclass is NSBlock, whose superclass is the root NSObject).
typedef struct objrt_block {
  uintptr_t isa;
  int32_t flags;
  int32_t reserved;
  void (*invoke)(void*, ...);
  const void* descriptor;
} objrt_block;

#ifdef __cplusplus
}

static_assert(sizeof(objrt_class) == 40 && sizeof(objrt_class_rw) == 192 &&
              sizeof(objrt_class_ro) == 72 && sizeof(objrt_ivar) == 32);
static_assert(offsetof(objrt_string_inline, length) + sizeof(uint32_t) ==
              OBJRT_STRING_INLINE_CHARACTERS_OFFSET);
static_assert(sizeof(objrt_number) == 32 && offsetof(objrt_cfarray, store) == 40 &&
              sizeof(objrt_cfarray_store) == 16 && offsetof(objrt_url, string) == 24);
#endif
