/*
 * Builds, reads and frees the object runtime's Foundation-style values: strings, numbers, dates,
 * arrays, URLs and blocks. objrt_registerFoundationClasses must run first, through
 * objrt_classes(): it creates every class with instance variables laid out as ObjRTLayout.h
 * describes, installs the dealloc routines and builds the one shared empty array. Creators pick a
 * form: a tagged pointer when the value fits, otherwise a heap instance whose fields are written
 * through byte offsets. Readers take both forms, answer 0, null or empty for objects of the wrong
 * family, and return elements and fields without retaining them.
 */
#include "platform/objrt/Objects.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "platform/objrt/RuntimeInternal.h"

namespace {

// Stored in every NSURL's encoding field by objrt_url_create.
constexpr uint32_t kURLEncodingUTF8 = 0x08000100;
// Block flag bits: the first is set on each heap copy made by objrt_block_copy, the second on
// blocks made by objrt_block_initGlobal.
constexpr int32_t kBlockNeedsFree = 1 << 24;
constexpr int32_t kBlockIsGlobal = 1 << 28;

// The single __NSArray0 instance, made at registration and returned by objrt_array_create for
// every empty array.
id g_emptyArray = nullptr;

// Reads a field at a byte offset from the object's start, matching the offsets given in
// ObjRTLayout.h.
template <typename T>
T* at(id object, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(object) + offset);
}

objrt_base* baseOf(id object) {
  return reinterpret_cast<objrt_base*>(object);
}

// The low byte of the info word at +8; valid only for the string, number and __NSCFArray families,
// which carry the 16-byte header.
uint8_t flagsOf(id object) {
  return OBJRT_INFO_FLAGS(baseOf(object)->info);
}

// Walks the superclass chain, so an instance of any subclass of the family counts too.
bool isKindOf(id object, Class family) {
  for (Class c = object_getClass(object); c != nullptr; c = class_getSuperclass(c)) {
    if (c == family) return true;
  }
  return false;
}

// A zero-byte request becomes one byte, so a null result always means failure and turns into
// bad_alloc.
void* checkedMalloc(size_t bytes) {
  void* memory = malloc(bytes != 0 ? bytes : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Constant strings live as long as the process, like the literals they stand for. They are kept
// in this list so that they stay reachable (a leak checker sees them held, not lost); the list
// itself is never freed, for the same reason.
void keepForProcessLifetime(id object) {
  // Both are heap objects never deleted, so they are not destroyed at exit and no destructor runs
  // while other static code may still add to them.
  static std::mutex* lock = new std::mutex;
  static std::vector<id>* constants = new std::vector<id>;
  std::lock_guard<std::mutex> hold(*lock);
  constants->push_back(object);
}

// ---- Text conversion ---------------------------------------------------------------------------

// UTF-8 to UTF-16; false for malformed UTF-8 (overlong forms, surrogates, past U+10FFFF).
bool utf8ToUTF16(const char* text, std::vector<uint16_t>* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != 0) {
    uint32_t c = *s;
    // The lead byte gives the count of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three; a stray continuation byte or 0xF8 and above is malformed.
    int more = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : -1;
    if (more < 0) return false;
    // Keeps the lead byte's payload bits: 0x1F for two-byte forms, 0x0F for three, 0x07 for four.
    // For "é" (C3 A9), 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (more > 0) c &= 0x3F >> more;
    for (int i = 1; i <= more; i++) {
      // A terminating NUL fails this test, so a sequence cut short never reads past the end of the
      // text.
      if ((s[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i] & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // A code point below the least its length can express is overlong; C0 80 decodes to 0, below
    // 0x80, and is refused.
    if (c < kMinimum[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    s += more + 1;
    // Splits into a surrogate pair: U+1F600 becomes 0xF600, high unit 0xD800 | 0x3D = 0xD83D, low
    // unit 0xDC00 | 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back((uint16_t)(0xD800 | (c >> 10)));
      out->push_back((uint16_t)(0xDC00 | (c & 0x3FF)));
    } else {
      out->push_back((uint16_t)c);
    }
  }
  return true;
}

void appendUTF8(std::string* out, uint32_t c) {
  // Thresholds pick one to four bytes; the leading byte's marker bits (0xC0, 0xE0, 0xF0) tell a
  // decoder how many follow.
  if (c < 0x80) {
    out->push_back((char)c);
  } else if (c < 0x800) {
    out->push_back((char)(0xC0 | (c >> 6)));
    out->push_back((char)(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back((char)(0xE0 | (c >> 12)));
    out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (c & 0x3F)));
  } else {
    out->push_back((char)(0xF0 | (c >> 18)));
    out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
    out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUTF8(const uint16_t* characters, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = characters[i];
    // A high surrogate combines only when a low one follows within the count: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && characters[i + 1] >= 0xDC00 &&
        characters[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(&out, c);
  }
  return out;
}

// ---- Strings -----------------------------------------------------------------------------------

bool encodeTaggedString(const char* text, size_t length, uint64_t* payload) {
  static const char kTable[] = OBJRT_TAGGED_STRING_TABLE;
  *payload = 0;
  // Up to seven ASCII bytes fit the payload directly, character i in byte i; "abc" gives 'a' | 'b'
  // << 8 | 'c' << 16. NUL and bytes of 0x80 and above refuse the tagged form.
  if (length <= OBJRT_TAGGED_STRING_MAX_BYTES) {
    for (size_t i = 0; i < length; i++) {
      auto c = (unsigned char)text[i];
      if (c == 0 || c >= 0x80) return false;
      *payload |= (uint64_t)c << (8 * i);
    }
    return true;
  }
  if (length > OBJRT_TAGGED_STRING_MAX_FIVE_BIT) return false;
  // Nine characters at 6 bits use 54 payload bits and eleven at 5 bits use 55, both within the 56
  // bits above the 8 tag and extra bits; each character is shifted in after the earlier ones, so
  // the first ends highest.
  int bits = length <= OBJRT_TAGGED_STRING_MAX_SIX_BIT ? 6 : 5;
  size_t tableSize = bits == 6 ? 64 : 32;
  for (size_t i = 0; i < length; i++) {
    const char* found = (const char*)memchr(kTable, text[i], tableSize);
    // A NUL in the text would match the table's terminating byte, so it is refused before the
    // index is used.
    if (text[i] == 0 || found == nullptr) return false;
    *payload = (*payload << bits) | (uint64_t)(found - kTable);
  }
  return true;
}

std::string decodeTaggedString(id string) {
  static const char kTable[] = OBJRT_TAGGED_STRING_TABLE;
  auto value = reinterpret_cast<uintptr_t>(string);
  // The length lives in the extra bits 4 to 7 and selects the same scheme encodeTaggedString
  // chose.
  size_t length = (value >> OBJRT_TAG_EXTRA_SHIFT) & OBJRT_TAG_EXTRA_MASK;
  uint64_t payload = value >> OBJRT_TAG_PAYLOAD_SHIFT;
  std::string out;
  if (length <= OBJRT_TAGGED_STRING_MAX_BYTES) {
    for (size_t i = 0; i < length; i++) out.push_back((char)((payload >> (8 * i)) & 0xFF));
  } else if (length <= OBJRT_TAGGED_STRING_MAX_FIVE_BIT) {
    int bits = length <= OBJRT_TAGGED_STRING_MAX_SIX_BIT ? 6 : 5;
    for (size_t i = 0; i < length; i++) {
      // Reads the first character from the highest group: for nine characters at 6 bits, character
      // 0 sits at bit 48.
      out.push_back(kTable[(payload >> (bits * (length - 1 - i))) & ((1u << bits) - 1)]);
    }
  }
  return out;
}

// Where a stored string's characters and length are, by its flags byte.
struct StringStorage {
  const void* characters;
  size_t length;
  bool unicode;
};

// Three layouts follow from the flags byte: a length byte before the characters when (flags &
// 0x05) == 0x04; else a 64-bit length at +24 with the buffer pointer at +16 when out of line; else
// a 32-bit length at +16 with characters at +20.
StringStorage storageOf(id string) {
  uint8_t flags = flagsOf(string);
  bool outOfLine = (flags & OBJRT_STRING_OUT_OF_LINE_MASK) != 0;
  // The length byte counts only on immutable strings; with the mutable bit set the explicit length
  // is used instead.
  bool lengthByte = (flags & OBJRT_STRING_LENGTH_BYTE_TEST) == OBJRT_STRING_HAS_LENGTH_BYTE;
  const uint8_t* contents = outOfLine ? static_cast<const uint8_t*>(*at<const void*>(string, 16))
                                      : at<const uint8_t>(string, 16);
  StringStorage storage = {nullptr, 0, (flags & OBJRT_STRING_UNICODE) != 0};
  if (lengthByte) {
    storage.length = contents[0];
    storage.characters = contents + 1;
  } else if (outOfLine) {
    storage.length = (size_t)*at<int64_t>(string, 24);
    storage.characters = contents;
  } else {
    storage.length = *at<uint32_t>(string, 16);
    storage.characters = contents + 4;
  }
  return storage;
}

// Builds a string in the requested layout, returning null where the layout cannot hold the text:
// over 255 characters or UTF-16 for the length-byte forms, any text for the tagged form. Length is
// in code units, not bytes.
id makeStoredString(const void* characters, size_t count, bool utf16, objrt_string_form form) {
  const objrt_builtins& b = objrt_classes();
  size_t unit = utf16 ? 2 : 1;
  size_t bytes = count * unit;
  // 8-bit strings are marked as having a terminating NUL; UTF-16 strings carry the Unicode bit
  // instead.
  uint8_t flags = utf16 ? OBJRT_STRING_UNICODE : OBJRT_STRING_HAS_NULL_BYTE;
  id string = nullptr;
  switch (form) {
    case objrt_string_form::inlineExplicitLength:
      if (count > UINT32_MAX) return nullptr;
      // The extra bytes beyond the 16-byte header hold the 32-bit length, the characters and one
      // unit for a terminator.
      string = class_createInstance(b.NSCFString, 4 + bytes + unit);
      *at<uint32_t>(string, 16) = (uint32_t)count;
      memcpy(at<char>(string, 20), characters, bytes);
      break;
    case objrt_string_form::inlineLengthByte:
      if (utf16 || count > 255) return nullptr;
      flags |= OBJRT_STRING_HAS_LENGTH_BYTE;
      string = class_createInstance(b.NSCFString, 1 + bytes + 1);
      *at<uint8_t>(string, 16) = (uint8_t)count;
      memcpy(at<char>(string, 17), characters, bytes);
      break;
    case objrt_string_form::outOfLineExplicitLength:
    case objrt_string_form::constant: {
      bool constant = form == objrt_string_form::constant;
      flags |= constant ? 0x20 : 0x40;  // 0x20: a buffer the string does not own
      // Out-of-line strings need 16 extra bytes: the buffer pointer at +16 and the 64-bit length
      // at +24.
      string = class_createInstance(constant ? b.NSCFConstantString : b.NSCFString, 16);
      char* buffer = static_cast<char*>(checkedMalloc(bytes + unit));
      memcpy(buffer, characters, bytes);
      // Writes a terminator of one full code unit, two zero bytes for UTF-16.
      memset(buffer + bytes, 0, unit);
      *at<const void*>(string, 16) = buffer;
      *at<int64_t>(string, 24) = (int64_t)count;
      if (constant) {
        objrt_setImmortalClass(string, b.NSCFConstantString);
        keepForProcessLifetime(string);
      }
      break;
    }
    case objrt_string_form::outOfLineLengthByte: {
      if (utf16 || count > 255) return nullptr;
      flags |= OBJRT_STRING_HAS_LENGTH_BYTE | 0x40;
      // Only the buffer pointer is stored in the object; the length is the buffer's first byte,
      // written below.
      string = class_createInstance(b.NSCFString, 8);
      auto* buffer = static_cast<uint8_t*>(checkedMalloc(1 + bytes + 1));
      buffer[0] = (uint8_t)count;
      memcpy(buffer + 1, characters, bytes);
      buffer[1 + bytes] = 0;
      *at<const void*>(string, 16) = buffer;
      break;
    }
    case objrt_string_form::tagged:
      return nullptr;
  }
  // Replaces the whole info word, so every bit above the flags byte is zero.
  baseOf(string)->info = flags;
  return string;
}

void NSCFStringDealloc(id self, SEL sel) {
  // Frees only buffers the string owns (0x40); constant strings (0x20) keep theirs for the
  // process, and inline strings (0) have none.
  if ((flagsOf(self) & OBJRT_STRING_OUT_OF_LINE_MASK) == 0x40) {
    free(*at<void*>(self, 16));
  }
  objrt_msgSendSuper(self, objrt_classes().NSCFString, sel);
}

// ---- Numbers -----------------------------------------------------------------------------------

size_t numberWidth(int type) {
  // Width of the value at +16 in bytes; every type not listed, including the 64-bit integers and
  // doubles, is 8.
  switch (type) {
    case OBJRT_NUMBER_SINT8:
    case OBJRT_NUMBER_CHAR:
      return 1;
    case OBJRT_NUMBER_SINT16:
    case OBJRT_NUMBER_SHORT:
      return 2;
    case OBJRT_NUMBER_SINT32:
    case OBJRT_NUMBER_INT:
    case OBJRT_NUMBER_FLOAT32:
    case OBJRT_NUMBER_FLOAT:
      return 4;
    default:
      return 8;
  }
}

bool isFloatType(int type) {
  return type == OBJRT_NUMBER_FLOAT32 || type == OBJRT_NUMBER_FLOAT64 ||
         type == OBJRT_NUMBER_FLOAT || type == OBJRT_NUMBER_DOUBLE || type == OBJRT_NUMBER_CGFLOAT;
}

// The stored value of a number of this type, as an integer (floats truncated) and as a double.
void readNumber(int type, const void* value, int64_t* integer, double* real) {
  // Copying only the type's width into a zeroed union then reading the matching member gives the
  // value; on x86-64 the low bytes come first, so SINT16 -2 copies FE FF and reads back as -2.
  objrt_number stored = {};
  memcpy(&stored.value, value, numberWidth(type));
  switch (type) {
    case OBJRT_NUMBER_SINT8:
    case OBJRT_NUMBER_CHAR:
      *integer = stored.value.s8;
      break;
    case OBJRT_NUMBER_SINT16:
    case OBJRT_NUMBER_SHORT:
      *integer = stored.value.s16;
      break;
    case OBJRT_NUMBER_SINT32:
    case OBJRT_NUMBER_INT:
      *integer = stored.value.s32;
      break;
    case OBJRT_NUMBER_FLOAT32:
    case OBJRT_NUMBER_FLOAT:
      *real = stored.value.f32;
      *integer = (int64_t)*real;
      return;
    case OBJRT_NUMBER_FLOAT64:
    case OBJRT_NUMBER_DOUBLE:
    case OBJRT_NUMBER_CGFLOAT:
      *real = stored.value.f64;
      *integer = isnan(*real) ? 0 : (int64_t)*real;
      return;
    default:
      *integer = stored.value.s64;
      break;
  }
  *real = (double)*integer;
}

// A signed range of 56 bits, the payload above the tag's 8 low bits: 2^55 - 1 and -2^55.
constexpr int64_t kTaggedIntegerMax = ((int64_t)1 << 55) - 1;
constexpr int64_t kTaggedIntegerMin = -((int64_t)1 << 55);

// ---- Arrays ------------------------------------------------------------------------------------

struct MutableArray {  // "__NSArrayM" after its class word
  uint64_t count;      // +8
  uint64_t capacity;   // +16
  id* elements;        // +24
};

MutableArray* mutableOf(id array) {
  return at<MutableArray>(array, 8);
}

// The deque store's elements follow its 16-byte header, starting at slot 0 whatever leftIndex
// holds; the storage values 1 and 3 give null.
id* cfArrayElements(id array) {
  uint8_t flags = flagsOf(array);
  auto* header = reinterpret_cast<objrt_cfarray*>(array);
  switch (flags & OBJRT_CFARRAY_STORAGE_MASK) {
    case OBJRT_CFARRAY_STORAGE_DEQUE:
      return reinterpret_cast<id*>(static_cast<char*>(header->store) + sizeof(objrt_cfarray_store));
    case OBJRT_CFARRAY_STORAGE_INLINE:
      // With both callback bits set, inline elements start at +88 instead of +48.
      return at<id>(array, (flags & OBJRT_CFARRAY_CALLBACK_BITS) == OBJRT_CFARRAY_CALLBACK_BITS
                               ? OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS
                               : OBJRT_CFARRAY_HEADER_SIZE);
    default:
      return nullptr;
  }
}

void releaseAll(id* elements, size_t count) {
  for (size_t i = 0; i < count; i++) objrt_release(elements[i]);
}

void NSArrayIDealloc(id self, SEL sel) {
  releaseAll(at<id>(self, 16), reinterpret_cast<objrt_array*>(self)->count);
  objrt_msgSendSuper(self, objrt_classes().NSArrayI, sel);
}

void NSArrayMDealloc(id self, SEL sel) {
  MutableArray* array = mutableOf(self);
  releaseAll(array->elements, array->count);
  free(array->elements);
  objrt_msgSendSuper(self, objrt_classes().NSArrayM, sel);
}

void NSCFArrayDealloc(id self, SEL sel) {
  auto* header = reinterpret_cast<objrt_cfarray*>(self);
  // Elements are released before the store they sit in is freed.
  releaseAll(cfArrayElements(self), (size_t)header->count);
  if ((flagsOf(self) & OBJRT_CFARRAY_STORAGE_MASK) == OBJRT_CFARRAY_STORAGE_DEQUE) {
    free(header->store);
  }
  objrt_msgSendSuper(self, objrt_classes().NSCFArray, sel);
}

void NSURLDealloc(id self, SEL sel) {
  auto* url = reinterpret_cast<objrt_url*>(self);
  objrt_release(static_cast<id>(const_cast<void*>(url->string)));
  objrt_release(static_cast<id>(const_cast<void*>(url->baseURL)));
  objrt_msgSendSuper(self, objrt_classes().NSURL, sel);
}

void blockInvokeEmpty(void*, ...) {}

Class makeClass(const char* name, Class superclass,
                std::initializer_list<objrt_ivar_spec> ivars = {}) {
  return objrt_createClass(name, superclass, ivars.begin(), ivars.size());
}

void addDealloc(Class cls, void (*dealloc)(id, SEL)) {
  class_addMethod(cls, objrt_classes().dealloc, reinterpret_cast<IMP>(dealloc), "v16@0:8");
}

}  // namespace

void objrt_registerFoundationClasses(objrt_builtins& b) {
  // Placing _cfinfo first puts it at +8, so these classes match the 16-byte objrt_base header that
  // flagsOf reads.
  const objrt_ivar_spec info = {"_cfinfo", "Q", 8, 8};
  // Each superclass is created before its subclasses, which name it.
  b.NSString = makeClass("NSString", b.NSObject);
  b.NSCFString = makeClass("__NSCFString", b.NSString, {info});
  b.NSCFConstantString = makeClass("__NSCFConstantString", b.NSCFString);
  b.NSTaggedPointerString = makeClass("NSTaggedPointerString", b.NSString);
  addDealloc(b.NSCFString, &NSCFStringDealloc);

  b.NSNumber = makeClass("NSNumber", b.NSObject);
  // isa, info, value and pad make 32 bytes, the size objrt_number asserts.
  b.NSCFNumber =
      makeClass("__NSCFNumber", b.NSNumber, {info, {"_value", "q", 8, 8}, {"_pad", "Q", 8, 8}});

  b.NSDate = makeClass("NSDate", b.NSObject);
  b.NSCFDate = makeClass("__NSDate", b.NSDate, {{"_time", "d", 8, 8}});
  b.NSTaggedDate = makeClass("__NSTaggedDate", b.NSDate);

  b.NSArray = makeClass("NSArray", b.NSObject);
  b.NSArray0 = makeClass("__NSArray0", b.NSArray, {{"_used", "Q", 8, 8}});
  b.NSArrayI = makeClass("__NSArrayI", b.NSArray, {{"_used", "Q", 8, 8}});
  b.NSArrayM = makeClass("__NSArrayM", b.NSArray,
                         {{"_used", "Q", 8, 8}, {"_capacity", "Q", 8, 8}, {"_list", "^@", 8, 8}});
  // The registered variables end at +48, OBJRT_CFARRAY_HEADER_SIZE, with _store at +40 as
  // objrt_cfarray requires.
  b.NSCFArray = makeClass("__NSCFArray", b.NSArray,
                          {info,
                           {"_count", "q", 8, 8},
                           {"_mutations", "q", 8, 8},
                           {"_mutInProgress", "i", 4, 4},
                           {"_pad", "i", 4, 4},
                           {"_store", "^v", 8, 8}});
  addDealloc(b.NSArrayI, &NSArrayIDealloc);
  addDealloc(b.NSArrayM, &NSArrayMDealloc);
  addDealloc(b.NSCFArray, &NSCFArrayDealloc);
  // Made after NSArray0 exists; objrt_array_create depends on it for every count of zero.
  g_emptyArray = class_createInstance(b.NSArray0, 0);
  objrt_setImmortalClass(g_emptyArray, b.NSArray0);

  b.NSURL = makeClass("NSURL", b.NSObject,
                      {info,
                       {"_flags", "I", 4, 4},
                       {"_encoding", "I", 4, 4},
                       {"_string", "@", 8, 8},
                       {"_baseURL", "@", 8, 8}});
  addDealloc(b.NSURL, &NSURLDealloc);

  b.NSBlock = makeClass("NSBlock", b.NSObject);
  b.NSGlobalBlock = makeClass("__NSGlobalBlock__", b.NSBlock);
  b.NSStackBlock = makeClass("__NSStackBlock__", b.NSBlock);
  b.NSMallocBlock = makeClass("__NSMallocBlock__", b.NSBlock);
}

// ---- Strings
// -------------------------------------------------------------------------------------

id objrt_string_create(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  size_t length = strlen(utf8);
  // The tagged form is tried first and accepted whenever the text fits; longer text, non-ASCII
  // text and, for 8 to 11 characters, characters outside the table fall through.
  if (id tagged = objrt_string_createWithForm(utf8, objrt_string_form::tagged)) return tagged;
  bool ascii = true;
  for (size_t i = 0; i < length; i++) ascii = ascii && (unsigned char)utf8[i] < 0x80;
  // Non-ASCII text becomes UTF-16 because 8-bit strings here hold ASCII only; "café" is stored as
  // four UTF-16 units.
  return objrt_string_createWithForm(utf8, objrt_string_form::inlineExplicitLength, !ascii);
}

id objrt_string_createWithForm(const char* utf8, objrt_string_form form, bool utf16) {
  if (utf8 == nullptr) return nullptr;
  // The result is discarded; the call is made before any object is built.
  objrt_classes();
  size_t length = strlen(utf8);
  if (form == objrt_string_form::tagged) {
    uint64_t payload;
    if (utf16 || !encodeTaggedString(utf8, length, &payload)) return nullptr;
    return objrt_makeTaggedPointer(OBJRT_TAG_STRING, (unsigned)length, payload);
  }
  if (utf16) {
    std::vector<uint16_t> units;
    if (!utf8ToUTF16(utf8, &units)) return nullptr;
    return makeStoredString(units.data(), units.size(), true, form);
  }
  // 8-bit strings hold ASCII only.
  for (size_t i = 0; i < length; i++) {
    if ((unsigned char)utf8[i] >= 0x80) return nullptr;
  }
  return makeStoredString(utf8, length, false, form);
}

id objrt_string_createUTF16(const uint16_t* characters, size_t count, objrt_string_form form) {
  objrt_classes();
  return makeStoredString(characters, count, true, form);
}

bool objrt_isString(id object) {
  return object != nullptr && isKindOf(object, objrt_classes().NSString);
}

size_t objrt_string_length(id string) {
  if (!objrt_isString(string)) return 0;
  if (objrt_isTaggedPointer(string)) {
    // A tagged string's length comes from its extra bits; a stored one's is in code units, UTF-16
    // units for Unicode strings.
    return (reinterpret_cast<uintptr_t>(string) >> OBJRT_TAG_EXTRA_SHIFT) & OBJRT_TAG_EXTRA_MASK;
  }
  return storageOf(string).length;
}

std::string objrt_string_UTF8(id string) {
  if (!objrt_isString(string)) return std::string();
  if (objrt_isTaggedPointer(string)) return decodeTaggedString(string);
  StringStorage storage = storageOf(string);
  if (storage.unicode) {
    // Copied out into aligned storage before conversion.
    std::vector<uint16_t> units(storage.length);
    memcpy(units.data(), storage.characters, storage.length * 2);
    return utf16ToUTF8(units.data(), units.size());
  }
  return std::string(static_cast<const char*>(storage.characters), storage.length);
}

// ---- Numbers
// -------------------------------------------------------------------------------------

id objrt_number_create(int type, const void* value) {
  if (type < OBJRT_NUMBER_SINT8 || type > OBJRT_NUMBER_CGFLOAT || value == nullptr) return nullptr;
  // Floating-point types are never tagged; integer types keep their type number (1 to 15, within
  // the 4 extra bits) beside the value.
  if (!isFloatType(type)) {
    int64_t integer;
    double real;
    readNumber(type, value, &integer, &real);
    // Values outside ±2^55 need the stored form: 2^56 becomes an __NSCFNumber.
    if (integer >= kTaggedIntegerMin && integer <= kTaggedIntegerMax) {
      objrt_classes();
      return objrt_makeTaggedPointer(OBJRT_TAG_NUMBER, (unsigned)type, (uint64_t)integer);
    }
  }
  return objrt_number_createStored(type, value);
}

id objrt_number_createStored(int type, const void* value) {
  if (type < OBJRT_NUMBER_SINT8 || type > OBJRT_NUMBER_CGFLOAT || value == nullptr) return nullptr;
  id number = class_createInstance(objrt_classes().NSCFNumber, 0);
  auto* stored = reinterpret_cast<objrt_number*>(number);
  // The whole info word is the type, so flagsOf returns it unchanged.
  stored->base.info = (uint8_t)type;
  memcpy(&stored->value, value, numberWidth(type));
  return number;
}

id objrt_number_withInt64(int64_t value) {
  return objrt_number_create(OBJRT_NUMBER_SINT64, &value);
}

id objrt_number_withDouble(double value) {
  return objrt_number_create(OBJRT_NUMBER_FLOAT64, &value);
}

bool objrt_isNumber(id object) {
  return object != nullptr && isKindOf(object, objrt_classes().NSNumber);
}

int64_t objrt_number_int64Value(id number) {
  if (!objrt_isNumber(number)) return 0;
  if (objrt_isTaggedPointer(number)) {
    // The signed shift restores the payload's sign: -1 in bits 8 and up reads back as -1.
    return (int64_t) reinterpret_cast<uintptr_t>(number) >> OBJRT_TAG_PAYLOAD_SHIFT;
  }
  int64_t integer;
  double real;
  readNumber(CFNumberGetType(number), &reinterpret_cast<objrt_number*>(number)->value, &integer,
             &real);
  return integer;
}

double objrt_number_doubleValue(id number) {
  if (!objrt_isNumber(number)) return 0;
  if (objrt_isTaggedPointer(number)) return (double)objrt_number_int64Value(number);
  int64_t integer;
  double real;
  readNumber(CFNumberGetType(number), &reinterpret_cast<objrt_number*>(number)->value, &integer,
             &real);
  return real;
}

int CFNumberGetType(id number) {
  if (!objrt_isNumber(number)) return 0;
  if (objrt_isTaggedPointer(number)) {
    unsigned extra =
        (reinterpret_cast<uintptr_t>(number) >> OBJRT_TAG_EXTRA_SHIFT) & OBJRT_TAG_EXTRA_MASK;
    // A tagged number whose extra bits are zero reads as SINT64.
    return extra != 0 ? (int)extra : OBJRT_NUMBER_SINT64;
  }
  return flagsOf(number);
}

bool CFNumberIsFloatType(id number) {
  return isFloatType(CFNumberGetType(number));
}

// ---- Dates
// ---------------------------------------------------------------------------------------

id objrt_date_create(double seconds) {
  uint64_t bits;
  memcpy(&bits, &seconds, sizeof(bits));
  // The low four bits carry the tagged-pointer bit and the tag, so only doubles with those bits
  // zero can be tagged: 1.0 (0x3FF0000000000000) becomes 0x3FF000000000000D, while 0.1 (low nibble
  // 0xA) is stored.
  if ((bits & 0xF) == 0) {
    objrt_classes();
    return reinterpret_cast<id>((uintptr_t)bits | (OBJRT_TAG_DATE << OBJRT_TAG_SHIFT) |
                                OBJRT_TAGGED_POINTER_BIT);
  }
  return objrt_date_createStored(seconds);
}

id objrt_date_createStored(double seconds) {
  id date = class_createInstance(objrt_classes().NSCFDate, 0);
  reinterpret_cast<objrt_date*>(date)->seconds = seconds;
  return date;
}

bool objrt_isDate(id object) {
  return object != nullptr && isKindOf(object, objrt_classes().NSDate);
}

double objrt_date_seconds(id date) {
  if (!objrt_isDate(date)) return 0;
  if (objrt_isTaggedPointer(date)) {
    // Clearing the tag nibble gives back the original bits exactly, because only values whose
    // nibble was zero were tagged.
    uint64_t bits = reinterpret_cast<uintptr_t>(date) & ~(uint64_t)0xF;
    double seconds;
    memcpy(&seconds, &bits, sizeof(seconds));
    return seconds;
  }
  return reinterpret_cast<objrt_date*>(date)->seconds;
}

// ---- Arrays
// --------------------------------------------------------------------------------------

id objrt_array_create(const id* elements, size_t count) {
  const objrt_builtins& b = objrt_classes();
  // The shared empty array is returned for each count of zero, so two empty arrays compare equal
  // by address.
  if (count == 0) return g_emptyArray;
  // The elements follow inline from +16, one word each; every element is retained.
  id array = class_createInstance(b.NSArrayI, count * sizeof(id));
  reinterpret_cast<objrt_array*>(array)->count = count;
  id* slots = at<id>(array, 16);
  for (size_t i = 0; i < count; i++) slots[i] = objrt_retain(elements[i]);
  return array;
}

id objrt_array_createMutable() {
  return class_createInstance(objrt_classes().NSArrayM, 0);
}

void objrt_array_addObject(id mutableArray, id element) {
  // Only an exact __NSArrayM accepts elements; other arrays and null are ignored silently.
  if (mutableArray == nullptr || object_getClass(mutableArray) != objrt_classes().NSArrayM) return;
  MutableArray* array = mutableOf(mutableArray);
  if (array->count == array->capacity) {
    // Capacity grows 0, 4, 8, 16 and so on; a failed realloc throws before the array is changed.
    uint64_t capacity = array->capacity != 0 ? array->capacity * 2 : 4;
    void* grown = realloc(array->elements, capacity * sizeof(id));
    if (grown == nullptr) throw std::bad_alloc();
    array->elements = static_cast<id*>(grown);
    array->capacity = capacity;
  }
  array->elements[array->count++] = objrt_retain(element);
}

id objrt_cfarray_create(const id* elements, size_t count, objrt_cfarray_storage storage) {
  const objrt_builtins& b = objrt_classes();
  id array;
  uint8_t flags;
  id* slots;
  if (storage == objrt_cfarray_storage::deque) {
    array = class_createInstance(b.NSCFArray, 0);
    auto* store =
        static_cast<objrt_cfarray_store*>(checkedMalloc(sizeof(objrt_cfarray_store) + count * 8));
    store->leftIndex = 0;
    // The store is sized to exactly count elements with leftIndex 0, and elements go from slot 0.
    store->capacity = count;
    reinterpret_cast<objrt_cfarray*>(array)->store = store;
    flags = OBJRT_CFARRAY_STORAGE_DEQUE;
  } else {
    bool callbacks = storage == objrt_cfarray_storage::inlinedWithCallbacks;
    size_t header =
        callbacks ? OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS : OBJRT_CFARRAY_HEADER_SIZE;
    // The extra bytes are any callback area beyond the 48-byte header plus the elements: three
    // elements with callbacks need 40 + 24 = 64 extra bytes, starting at +88.
    array = class_createInstance(b.NSCFArray, header - OBJRT_CFARRAY_HEADER_SIZE + count * 8);
    flags = OBJRT_CFARRAY_STORAGE_INLINE | (callbacks ? OBJRT_CFARRAY_CALLBACK_BITS : 0);
  }
  baseOf(array)->info = flags;
  reinterpret_cast<objrt_cfarray*>(array)->count = (int64_t)count;
  // Called only after the flags are set, because they decide where the slots are.
  slots = cfArrayElements(array);
  for (size_t i = 0; i < count; i++) slots[i] = objrt_retain(elements[i]);
  return array;
}

bool objrt_isArray(id object) {
  return object != nullptr && isKindOf(object, objrt_classes().NSArray);
}

size_t objrt_array_count(id array) {
  if (!objrt_isArray(array)) return 0;
  // __NSCFArray keeps its count at +16; the other array classes keep it at +8, where objrt_array
  // puts it.
  if (object_getClass(array) == objrt_classes().NSCFArray) {
    return (size_t) reinterpret_cast<objrt_cfarray*>(array)->count;
  }
  return reinterpret_cast<objrt_array*>(array)->count;
}

id objrt_array_objectAtIndex(id array, size_t index) {
  // The count is zero for null and non-arrays, so any index there gives null; elements are
  // returned without a retain.
  if (index >= objrt_array_count(array)) return nullptr;
  const objrt_builtins& b = objrt_classes();
  Class cls = object_getClass(array);
  if (cls == b.NSCFArray) return cfArrayElements(array)[index];
  if (cls == b.NSArrayM) return mutableOf(array)->elements[index];
  return at<id>(array, 16)[index];
}

// ---- URLs
// ----------------------------------------------------------------------------------------

id objrt_url_create(id string, id baseURL) {
  if (!objrt_isString(string)) return nullptr;
  id url = class_createInstance(objrt_classes().NSURL, 0);
  auto* fields = reinterpret_cast<objrt_url*>(url);
  fields->encoding = kURLEncodingUTF8;
  // Both objects are retained; the URL's dealloc releases both.
  fields->string = objrt_retain(string);
  fields->baseURL = objrt_retain(baseURL);
  return url;
}

id objrt_url_createWithText(const char* utf8) {
  id string = objrt_string_create(utf8);
  if (string == nullptr) return nullptr;
  id url = objrt_url_create(string);
  // The URL holds its own reference, so the local one is dropped.
  objrt_release(string);
  return url;
}

id objrt_url_string(id url) {
  // Only exact NSURL instances are read; the string is returned without a retain.
  if (url == nullptr || object_getClass(url) != objrt_classes().NSURL) return nullptr;
  return static_cast<id>(const_cast<void*>(reinterpret_cast<objrt_url*>(url)->string));
}

// ---- Blocks
// --------------------------------------------------------------------------------------

namespace {
id initBlock(objrt_block* storage, Class cls, int32_t flags, void (*invoke)(void*, ...),
             const objrt_block_descriptor* descriptor) {
  // Writes the class word into caller-owned storage; the block lives as long as that storage.
  objrt_setImmortalClass(storage, cls);
  storage->flags = flags;
  storage->reserved = 0;
  // A null invoke becomes a routine that does nothing, so objrt_block_invoke can always call
  // through the pointer.
  storage->invoke = invoke != nullptr ? invoke : &blockInvokeEmpty;
  storage->descriptor = descriptor;
  return reinterpret_cast<id>(storage);
}
}  // namespace

id objrt_block_initGlobal(objrt_block* storage, void (*invoke)(void*, ...),
                          const objrt_block_descriptor* descriptor) {
  return initBlock(storage, objrt_classes().NSGlobalBlock, kBlockIsGlobal, invoke, descriptor);
}

id objrt_block_initStack(objrt_block* storage, void (*invoke)(void*, ...),
                         const objrt_block_descriptor* descriptor) {
  return initBlock(storage, objrt_classes().NSStackBlock, 0, invoke, descriptor);
}

id objrt_block_copy(id block) {
  const objrt_builtins& b = objrt_classes();
  Class cls = object_getClass(block);
  // Heap blocks are shared by retaining, global blocks are returned as they are, and only stack
  // blocks are copied; any other class gives null.
  if (cls == b.NSMallocBlock) return objrt_retain(block);
  if (cls == b.NSGlobalBlock) return block;
  if (cls != b.NSStackBlock) return nullptr;
  auto* source = reinterpret_cast<objrt_block*>(block);
  auto* descriptor = static_cast<const objrt_block_descriptor*>(source->descriptor);
  // The copy takes the descriptor's size when it is larger, so captured data after the 32-byte
  // block header comes along; otherwise the header alone.
  size_t size = descriptor != nullptr && descriptor->size > sizeof(objrt_block)
                    ? descriptor->size
                    : sizeof(objrt_block);
  id copy = class_createInstance(b.NSMallocBlock, size - class_getInstanceSize(b.NSMallocBlock));
  // Everything after the class word is copied, keeping the class word the new instance got as a
  // __NSMallocBlock__.
  memcpy(reinterpret_cast<char*>(copy) + sizeof(uintptr_t),
         reinterpret_cast<char*>(source) + sizeof(uintptr_t), size - sizeof(uintptr_t));
  reinterpret_cast<objrt_block*>(copy)->flags |= kBlockNeedsFree;
  return copy;
}

void objrt_block_invoke(id block) {
  if (block == nullptr || !isKindOf(block, objrt_classes().NSBlock)) return;
  auto* fields = reinterpret_cast<objrt_block*>(block);
  // The block is passed as its own first argument.
  fields->invoke(fields);
}
