// Object-runtime introspection from raw memory. Crash-time code.
//
// Nothing is dereferenced directly: every structure is first copied into a local with the safe
// copy, and every walk has a fixed bound, so a broken or hostile heap gives "unknown", never a
// fault or a loop.
#include "FRCrash/Recording/Tools/FRObjC.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "FRCrash/Recording/Tools/FRMemory.h"
#include "platform/objrt/ObjRTLayout.h"

namespace {

// ---- Safe reads -------------------------------------------------------------------------------

template <typename T>
bool readSafely(const void* address, T* out) {
  // A null address fails without any copy being tried. Otherwise all of T must be copied, so a
  // partly readable object never counts as read.
  return address != nullptr && frmem_copySafely(address, out, int(sizeof(T)));
}

const void* offsetBy(const void* address, intptr_t offset) {
  // The sum is taken in uintptr_t, so a negative offset wraps to the lower address and no pointer
  // arithmetic is done on an address that may point nowhere.
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(address) + uintptr_t(offset));
}

// Copies up to byteCount bytes: all of them when they can be read (one copy), else as many as can.
int copyUpTo(const void* address, char* dst, int byteCount) {
  // The single copy succeeds outright for a fully readable range. Only when it fails does the
  // slower halving search run. The answer is 0 when not even the first byte can be read.
  if (frmem_copySafely(address, dst, byteCount)) return byteCount;
  return frmem_copyMaxPossible(address, dst, byteCount);
}

// ---- Tagged pointers --------------------------------------------------------------------------

bool isTagged(const void* pointer) {
  // A pointer with this bit set carries a value, not an address, and every public function checks
  // it before reading through the pointer.
  return (reinterpret_cast<uintptr_t>(pointer) & OBJRT_TAGGED_POINTER_BIT) != 0;
}

int tagOf(const void* pointer) {
  // tagEntry indexes the eight kTags entries with this value.
  return int((reinterpret_cast<uintptr_t>(pointer) >> OBJRT_TAG_SHIFT) & OBJRT_TAG_MASK);
}

int tagExtra(const void* pointer) {
  // For a tagged string this field is its length, as copyTaggedString and frobjc_stringLength use
  // it.
  return int((reinterpret_cast<uintptr_t>(pointer) >> OBJRT_TAG_EXTRA_SHIFT) &
             OBJRT_TAG_EXTRA_MASK);
}

int64_t tagSignedPayload(const void* pointer) {
  // The shift is done on the signed value, so the top bit is copied down and a negative tagged
  // number keeps its sign. frobjc_taggedPointerPayload shifts unsigned instead.
  return int64_t(reinterpret_cast<intptr_t>(pointer)) >> OBJRT_TAG_PAYLOAD_SHIFT;
}

// The class name reported for a tag and the family it counts as. FRObjCClassTypeUnknown marks a
// tag that frobjc_isValidTaggedPointer rejects and whose name frobjc_objectClassName never hands
// out.
struct TagEntry {
  const char* name;
  FRObjCClassType type;
};

// Indexed by tag value. Only entries with a known type have their name reported, so the null names
// and the unknown-typed names are never returned.
const TagEntry kTags[8] = {
    {"NSAtom", FRObjCClassTypeUnknown},      {nullptr, FRObjCClassTypeUnknown},
    {"NSString", FRObjCClassTypeString},     {"NSNumber", FRObjCClassTypeNumber},
    {"NSIndexPath", FRObjCClassTypeUnknown}, {"NSManagedObjectID", FRObjCClassTypeUnknown},
    {"NSDate", FRObjCClassTypeDate},         {nullptr, FRObjCClassTypeUnknown},
};

const TagEntry& tagEntry(const void* pointer) {
  return kTags[tagOf(pointer)];
}

// A tagged date keeps the float's bits in the pointer; only the low 4 bits are the tag's.
double tagDateValue(const void* pointer) {
  uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(pointer)) & ~uint64_t(0xF);
  double value;
  // memcpy reinterprets the bits without a pointer cast, so the conversion is defined behaviour.
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// ---- Classes ----------------------------------------------------------------------------------

const void* classOfIsa(uintptr_t isa) {
  // A non-pointer isa packs other fields around the class address, and the mask keeps only the
  // address. A plain isa already is the class pointer and is returned unchanged.
  if (isa & OBJRT_ISA_NONPOINTER_BIT) isa &= OBJRT_ISA_CLASS_MASK;
  return reinterpret_cast<const void*>(isa);
}

// The class of a (non-tagged) object, or null when its class word cannot be read.
const void* classOf(const void* object) {
  uintptr_t isa;
  if (!readSafely(object, &isa)) return nullptr;
  return classOfIsa(isa);
}

// A class with its read-only data, copied out.
struct ClassInfo {
  // Both parts are local copies, so later checks read these values and never the inspected memory
  // again.
  objrt_class cls;
  objrt_class_ro ro;
};

// Reads the class structure, its read-write data (all of it) and its read-only data.
bool readClassInfo(const void* cls, ClassInfo* info) {
  if (!readSafely(cls, &info->cls)) return false;
  objrt_class_rw rw;
  // The mask leaves the address of the read-write data. Only its ro pointer is used, but the whole
  // structure must be readable for this read to succeed.
  if (!readSafely(reinterpret_cast<const void*>(info->cls.dataBits & OBJRT_CLASS_DATA_MASK), &rw)) {
    return false;
  }
  // readSafely refuses a null ro, so a class without read-only data fails here.
  return readSafely(rw.ro, &info->ro);
}

bool isNameStart(char c) {
  // Plain ASCII ranges, so the test does not depend on the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// The name test: an identifier of at most FROBJC_MAX_NAME_LENGTH bytes with its terminator, all
// readable. Leaves the copy in buffer.
bool copyValidName(const char* name, char buffer[FROBJC_MAX_NAME_LENGTH]) {
  uintptr_t address = reinterpret_cast<uintptr_t>(name);
  // Zero is refused before any copy. So is an address so high that FROBJC_MAX_NAME_LENGTH bytes
  // from it would wrap past the top of the address space.
  if (address == 0 || address > UINTPTR_MAX - FROBJC_MAX_NAME_LENGTH) return false;
  int copied = copyUpTo(name, buffer, FROBJC_MAX_NAME_LENGTH);
  // At least one name character and the terminator are needed, so an empty name fails. Example:
  // "A" followed by NUL passes, with the terminator found at index 1.
  if (copied < 2 || !isNameStart(buffer[0])) return false;
  for (int i = 1; i < copied; i++) {
    if (buffer[i] == '\0') return true;
    if (!isNameChar(buffer[i])) return false;
  }
  // No terminator was found among the copied bytes. Either the name is too long or it runs into
  // unreadable memory, and both are refused.
  return false;
}

bool isValidName(const char* name) {
  // The same test with a throwaway buffer, for callers that need only the answer.
  char buffer[FROBJC_MAX_NAME_LENGTH];
  return copyValidName(name, buffer);
}

// A type encoding: 1 to 99 bytes and a terminator, starting with a printable character.
bool isValidTypeEncoding(const char* type) {
  uintptr_t address = reinterpret_cast<uintptr_t>(type);
  if (address == 0 || address > UINTPTR_MAX - FROBJC_MAX_TYPE_ENCODING_LENGTH) return false;
  char buffer[FROBJC_MAX_TYPE_ENCODING_LENGTH];
  int copied = copyUpTo(type, buffer, FROBJC_MAX_TYPE_ENCODING_LENGTH);
  // Example: "i" with its NUL passes; a type that starts with a space (32) or a control byte
  // fails.
  if (copied < 2 || buffer[0] < 33 || buffer[0] > 126) return false;
  // After the first byte only the presence of a terminator is checked. The bytes in between are
  // not inspected.
  return memchr(buffer + 1, '\0', size_t(copied - 1)) != nullptr;
}

// An instance-variable list: its header, read and held to what a real list can be.
struct IvarList {
  // address is the list as found in the class and is never dereferenced directly. count and
  // entrySize are set only after readIvarList has checked them.
  const objrt_ivar_list* address;
  uint32_t count;
  uint32_t entrySize;
};

// False when the list header cannot be read or cannot be a list; no list is an empty one.
bool readIvarList(const objrt_class_ro& ro, IvarList* list) {
  list->address = ro.ivars;
  list->count = 0;
  list->entrySize = 0;
  // A class without instance variables has a null list. That is valid and leaves count at 0.
  if (ro.ivars == nullptr) return true;
  uint32_t header[2];
  if (!frmem_copySafely(ro.ivars, header, int(sizeof(header)))) return false;
  // The first header word holds the entry size with other bits masked away; the second word is the
  // count.
  uint32_t entrySize = header[0] & OBJRT_IVAR_LIST_ENTSIZE_MASK;
  uint32_t count = header[1];
  // The cap bounds every later walk over the entries, so a garbage count cannot make a loop run
  // long.
  if (count > FROBJC_MAX_IVAR_COUNT) return false;
  // A smaller entry size would make each readSafely of an entry reach into the next one. With
  // count 0 the size is never used.
  if (count > 0 && entrySize < sizeof(objrt_ivar)) return false;  // entries would overlap
  list->count = count;
  list->entrySize = entrySize;
  return true;
}

const void* ivarEntryAddress(const IvarList& list, uint32_t index) {
  // Entries start at the list's first member and lie entrySize apart, which may be more than
  // sizeof(objrt_ivar). Example: entrySize 32 puts entry 3 at first + 96.
  return offsetBy(&list.address->first, intptr_t(index) * intptr_t(list.entrySize));
}

// Reads entry `index` and checks it: the entry, its offset word, its name and type encoding.
bool readValidIvar(const IvarList& list, uint32_t index, objrt_ivar* ivar,
                   char nameBuffer[FROBJC_MAX_NAME_LENGTH]) {
  const void* entry = ivarEntryAddress(list, index);
  if (!readSafely(entry, ivar)) return false;
  // readSafely copied only sizeof(objrt_ivar) bytes. When entries are larger, the rest of the
  // entry is probed too, so the whole entry must be readable.
  if (list.entrySize > sizeof(objrt_ivar) && !frmem_isMemoryReadable(entry, int(list.entrySize))) {
    return false;
  }
  int32_t offset;
  // The entry holds a pointer to the offset, not the offset itself. The word it points at must be
  // readable, though its value is not used here.
  if (!readSafely(ivar->offset, &offset)) return false;
  // The checked name is left in nameBuffer for callers such as frobjc_ivarNamed.
  return copyValidName(ivar->name, nameBuffer) && isValidTypeEncoding(ivar->type);
}

// The class-structure test. Every instance variable is checked, the first one too: the report
// writer prints their names and types.
bool isValidClass(const void* cls, ClassInfo* info, char name[FROBJC_MAX_NAME_LENGTH]) {
  if (cls == nullptr || !readClassInfo(cls, info)) return false;
  if (!copyValidName(info->ro.name, name)) return false;
  IvarList list;
  // A list header that cannot be read fails the class, while a missing list passes.
  if (!readIvarList(info->ro, &list)) return false;
  for (uint32_t i = 0; i < list.count; i++) {
    objrt_ivar ivar;
    char ivarName[FROBJC_MAX_NAME_LENGTH];
    // A single bad entry rejects the whole class.
    if (!readValidIvar(list, i, &ivar, ivarName)) return false;
  }
  return true;
}

bool isValidClass(const void* cls, ClassInfo* info) {
  char name[FROBJC_MAX_NAME_LENGTH];
  return isValidClass(cls, info, name);
}

bool nameEquals(const char* name, const char* expected) {
  char buffer[FROBJC_MAX_NAME_LENGTH];
  int length = int(strlen(expected)) + 1;
  // Exactly strlen(expected)+1 bytes are compared, terminator included, so "NSBlockX" fails where
  // a prefix test would match. For "NSBlock" that is 8 bytes.
  return frmem_copySafely(name, buffer, length) && memcmp(buffer, expected, size_t(length)) == 0;
}

// Blocks: the class just below the root class, walking up from the object's class, is NSBlock.
bool isBlockClass(const ClassInfo& start) {
  ClassInfo current = start;
  // The step bound keeps a cyclic or garbage superclass chain from looping forever.
  for (int step = 0; step < FROBJC_MAX_SUPERCLASS_STEPS; step++) {
    // A null superclass reached before any root-flagged one means the chain holds no block class.
    if (current.cls.superclass == nullptr) return false;  // a root class itself
    ClassInfo super;
    if (!readClassInfo(current.cls.superclass, &super)) return false;
    // The loop compares the class just below the first root-flagged superclass. Example: for
    // object class C, superclass NSBlock, then root: step 0 moves to NSBlock, and at step 1 its
    // superclass is root, so NSBlock's name is compared.
    if (super.ro.flags & OBJRT_RO_ROOT) return nameEquals(current.ro.name, "NSBlock");
    current = super;
  }
  return false;
}

// ---- The class table --------------------------------------------------------------------------

enum ArraySubtype {
  // Chooses how readArrayInfo finds the count and elements. Bridged arrays have their own header
  // and storage kinds, immutable ones keep elements right after the header, and mutable ones give
  // no element address.
  kArrayNone = 0,
  kArrayBridged = 1,
  kArrayMutable = 2,
  kArrayImmutable = 3,
};

struct ClassEntry;
typedef bool (*ValidityTest)(const void* object, const ClassEntry& entry);

// One known class family: the type it reports, its array subtype, and a test of the object's own
// memory that runs once its class has passed isValidClass.
struct ClassEntry {
  const char* name;
  FRObjCClassType type;
  ArraySubtype subtype;
  bool isMutable;
  ValidityTest isValid;
  // The class pointer, cached once a name comparison matched. Written without a lock: whoever
  // writes it writes a class of this name.
  std::atomic<const void*> cls;
};

bool isValidStringObject(const void* object, const ClassEntry&);
bool isValidArrayObject(const void* object, const ClassEntry& entry);
bool isValidDateObject(const void* object, const ClassEntry&) {
  // Only tests that 16 bytes from the object's start are readable; the date's value is not
  // checked.
  return frmem_isMemoryReadable(object, 16);
}
bool isValidNumberObject(const void* object, const ClassEntry&) {
  // Only a fixed span is tested for readability. readNumber later reads the header and the 8 value
  // bytes on its own.
  return frmem_isMemoryReadable(object, 8 + 24);
}
bool isValidURLObject(const void* object, const ClassEntry&);
// The unknown entry's test: an object of an unlisted class that passed isValidClass is accepted
// without further checks.
bool alwaysValid(const void*, const ClassEntry&) {
  return true;
}

// Looked up by exact name in table order, and several families appear under two spellings. The
// entry with the null name must stay last, because kClassTableNamed and kUnknownClass are derived
// from its position.
ClassEntry g_classTable[] = {
    {"__NSCFString", FRObjCClassTypeString, kArrayNone, true, isValidStringObject, {}},
    {"NSCFString", FRObjCClassTypeString, kArrayNone, true, isValidStringObject, {}},
    {"__NSCFConstantString", FRObjCClassTypeString, kArrayNone, true, isValidStringObject, {}},
    {"NSCFConstantString", FRObjCClassTypeString, kArrayNone, true, isValidStringObject, {}},
    {"__NSArray0", FRObjCClassTypeArray, kArrayImmutable, false, isValidArrayObject, {}},
    {"__NSArrayI", FRObjCClassTypeArray, kArrayImmutable, false, isValidArrayObject, {}},
    {"__NSArrayM", FRObjCClassTypeArray, kArrayMutable, true, isValidArrayObject, {}},
    {"__NSCFArray", FRObjCClassTypeArray, kArrayBridged, false, isValidArrayObject, {}},
    {"NSCFArray", FRObjCClassTypeArray, kArrayBridged, false, isValidArrayObject, {}},
    {"__NSDate", FRObjCClassTypeDate, kArrayNone, false, isValidDateObject, {}},
    {"NSDate", FRObjCClassTypeDate, kArrayNone, false, isValidDateObject, {}},
    {"__NSCFNumber", FRObjCClassTypeNumber, kArrayNone, false, isValidNumberObject, {}},
    {"NSCFNumber", FRObjCClassTypeNumber, kArrayNone, false, isValidNumberObject, {}},
    {"NSNumber", FRObjCClassTypeNumber, kArrayNone, false, isValidNumberObject, {}},
    {"NSURL", FRObjCClassTypeURL, kArrayNone, false, isValidURLObject, {}},
    {nullptr, FRObjCClassTypeUnknown, kArrayNone, false, alwaysValid, {}},
};
// Example: 16 entries give 15 named ones at indices 0 to 14, and index 15 is the unknown entry.
constexpr int kClassTableNamed = int(sizeof(g_classTable) / sizeof(g_classTable[0])) - 1;
const ClassEntry& kUnknownClass = g_classTable[kClassTableNamed];

// The entry of a class: a cached pointer first, then the class's name compared with each entry's
// in table order. A second class of the same name (another image's) still matches by name.
const ClassEntry* cachedClassEntry(const void* cls) {
  // A scan of the cached pointers alone, with no memory read, so a class seen before needs no name
  // copy.
  for (int i = 0; i < kClassTableNamed; i++) {
    if (g_classTable[i].cls.load(std::memory_order_relaxed) == cls) return &g_classTable[i];
  }
  return nullptr;
}

const ClassEntry& classEntryNamed(const void* cls, const char* name) {
  if (const ClassEntry* cached = cachedClassEntry(cls)) return *cached;
  for (int i = 0; i < kClassTableNamed; i++) {
    if (strcmp(g_classTable[i].name, name) == 0) {
      const void* empty = nullptr;
      // Only an empty slot is written, so only the first class of each name is cached. A later
      // class of the same name is matched by name every time. When two writers race, the loser
      // changes nothing.
      g_classTable[i].cls.compare_exchange_strong(empty, cls, std::memory_order_relaxed);
      return g_classTable[i];
    }
  }
  // No name matched, so the answer is the unknown entry, whose test accepts the object.
  return kUnknownClass;
}

const ClassEntry& classEntry(const void* cls) {
  if (cls == nullptr) return kUnknownClass;
  if (const ClassEntry* cached = cachedClassEntry(cls)) return *cached;
  ClassInfo info;
  char name[FROBJC_MAX_NAME_LENGTH];
  // An unreadable class or an invalid name maps to the unknown entry instead of failing.
  if (!readClassInfo(cls, &info) || !copyValidName(info.ro.name, name)) return kUnknownClass;
  return classEntryNamed(cls, name);
}

const ClassEntry& objectEntry(const void* object) {
  // Tagged pointers must be handled before this call, because classOf would read through them as
  // addresses.
  return classEntry(classOf(object));
}

// ---- Strings ----------------------------------------------------------------------------------

struct StringInfo {
  // characters points at the first character, past any length byte. length counts characters,
  // which are UTF-16 units when unicode is set, not bytes.
  const void* characters;
  int64_t length;
  bool unicode;
};

// Where a string object's characters are and how many there are, as its flags byte says.
bool readStringInfo(const void* object, StringInfo* info) {
  // Every layout keeps its header fields in the first 32 bytes: one copy, or as many bytes as
  // there are before unreadable memory.
  unsigned char header[32];
  int got = copyUpTo(object, reinterpret_cast<char*>(header), int(sizeof(header)));
  auto field = [&](size_t offset, void* out, size_t size) {
    // A field counts only if all of its bytes arrived in the partial copy. Example: with got = 20,
    // an 8-byte field at offset 16 is refused.
    if (offset + size > size_t(got)) return false;
    memcpy(out, header + offset, size);
    return true;
  };
  objrt_base base;
  if (!field(0, &base, sizeof(base))) return false;
  uint8_t flags = OBJRT_INFO_FLAGS(base.info);
  bool outOfLine = (flags & OBJRT_STRING_OUT_OF_LINE_MASK) != 0;
  bool lengthFromByte = (flags & OBJRT_STRING_LENGTH_BYTE_TEST) == OBJRT_STRING_HAS_LENGTH_BYTE;
  const void* contents;
  int64_t length = 0;
  // Out of line, the header holds a pointer to the characters. The length comes from the header
  // unless a length byte is used.
  if (outOfLine) {
    if (!field(offsetof(objrt_string_outofline, buffer), &contents, sizeof(contents))) {
      return false;
    }
    if (!lengthFromByte && !field(offsetof(objrt_string_outofline, length), &length, 8)) {
      return false;
    }
  } else if (lengthFromByte) {
    contents = offsetBy(object, sizeof(objrt_base));
  } else {
    uint32_t inlineLength;
    if (!field(offsetof(objrt_string_inline, length), &inlineLength, sizeof(inlineLength))) {
      return false;
    }
    length = inlineLength;
    // Right after the 32-bit length (+20), not at the struct's padded size (+24).
    contents = offsetBy(object, offsetof(objrt_string_inline, length) + sizeof(uint32_t));
  }
  if (lengthFromByte) {
    uint8_t lengthByte;
    // Inline, the length byte may already be in the header copy. Out of line, or when it lies
    // beyond the copied bytes, it is read at the contents address.
    bool inHeader = !outOfLine && field(sizeof(objrt_base), &lengthByte, 1);
    if (!inHeader && !readSafely(contents, &lengthByte)) return false;
    length = lengthByte;
  }
  // The 64-bit out-of-line length is read raw, so broken memory can make it negative.
  if (length < 0) return false;
  // With the length-byte flag the characters start one byte after the contents.
  info->characters = (flags & OBJRT_STRING_HAS_LENGTH_BYTE) ? offsetBy(contents, 1) : contents;
  info->length = length;
  info->unicode = (flags & OBJRT_STRING_UNICODE) != 0;
  return true;
}

bool isValidStringObject(const void* object, const ClassEntry&) {
  StringInfo info;
  if (!readStringInfo(object, &info)) return false;
  uint8_t first;
  // An empty string needs no readable characters. Otherwise only its first byte is probed, not the
  // whole length.
  return info.length == 0 || readSafely(info.characters, &first);
}

bool isValidURLObject(const void* object, const ClassEntry& entry) {
  const void* string;
  if (!readSafely(offsetBy(object, offsetof(objrt_url, string)), &string)) return false;
  // A URL is judged by the string it holds: a tagged one must carry the string tag, and an object
  // must pass the string test. The URL's entry is passed along, and the string test ignores it.
  if (isTagged(string)) return tagOf(string) == OBJRT_TAG_STRING;
  return string != nullptr && isValidStringObject(string, entry);
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), 0 when the bytes there are
// not one, -1 when they are the valid start of a sequence cut off by the end of the text.
int utf8SequenceLength(const uint8_t* text, int i, int length) {
  uint8_t lead = text[i];
  if (lead < 0x80) return 1;
  int count;
  uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
  // none of them can lead a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < count; k++) {
    // Reaching the end before any wrong byte means the sequence was cut off, not malformed, so the
    // answer is -1.
    if (i + k >= length) return -1;
    uint8_t next = text[i + k];
    // Only the second byte has a narrowed range; the later ones need only be continuation bytes.
    // Example: E0 9F 80 fails at 9F, which is below A0, while E0 A0 80 gives 3.
    if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return 0;
  }
  return count;
}

// Makes length bytes well-formed text in place: ends it at a NUL or at a sequence cut off at the
// end, writes '?' for every byte that starts no valid sequence. Answers the new length.
int makeWellFormedUTF8(char* text, int length) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(text);
  int i = 0;
  while (i < length) {
    // A NUL ends the text, even when more bytes follow it.
    if (bytes[i] == 0) break;
    int sequence = utf8SequenceLength(bytes, i, length);
    // A sequence cut off at the end is dropped, not replaced by '?', so a buffer cut in the middle
    // of a character still ends cleanly. Example: "ab" E2 82 with length 4 gives "ab" and 2.
    if (sequence < 0) break;
    if (sequence == 0) {
      bytes[i] = '?';
      sequence = 1;
    }
    i += sequence;
  }
  // This writes at index length at most, so the buffer needs length+1 bytes. Every caller passes
  // at most bufferSize−1.
  text[i] = '\0';
  return i;
}

int copyTaggedString(const void* pointer, char* dst, int bufferSize) {
  static const char kTable[] = OBJRT_TAGGED_STRING_TABLE;
  int length = tagExtra(pointer);
  uint64_t payload = uint64_t(reinterpret_cast<uintptr_t>(pointer)) >> OBJRT_TAG_PAYLOAD_SHIFT;
  char characters[OBJRT_TAGGED_STRING_MAX_FIVE_BIT];
  // Short strings are plain bytes, lowest byte first. Longer ones are 6-bit, then 5-bit indices
  // into the runtime's table, first character in the highest bits. A length beyond the 5-bit limit
  // counts as empty.
  if (length <= OBJRT_TAGGED_STRING_MAX_BYTES) {
    for (int i = 0; i < length; i++) characters[i] = char((payload >> (8 * i)) & 0xFF);
  } else if (length <= OBJRT_TAGGED_STRING_MAX_SIX_BIT) {
    // Example: in 6-bit form with length 3, character 0 comes from bits 12 to 17, character 1 from
    // bits 6 to 11, and character 2 from bits 0 to 5.
    for (int i = 0; i < length; i++)
      characters[i] = kTable[(payload >> (6 * (length - 1 - i))) & 0x3F];
  } else if (length <= OBJRT_TAGGED_STRING_MAX_FIVE_BIT) {
    for (int i = 0; i < length; i++)
      characters[i] = kTable[(payload >> (5 * (length - 1 - i))) & 0x1F];
  } else {
    length = 0;
  }
  // The text is cut to leave room for the terminator, then checked as UTF-8, because the
  // plain-byte form can hold any bytes.
  int count = length < bufferSize - 1 ? length : bufferSize - 1;
  memcpy(dst, characters, size_t(count));
  return makeWellFormedUTF8(dst, count);
}

int copy8BitString(const StringInfo& info, char* dst, int bufferSize) {
  // Example: a length of 500 with a 128-byte buffer copies 127 bytes. A failed copy leaves an
  // empty string, never a partial one.
  int count = info.length < int64_t(bufferSize - 1) ? int(info.length) : bufferSize - 1;
  if (count == 0 || !frmem_copySafely(info.characters, dst, count)) {
    dst[0] = '\0';
    return 0;
  }
  return makeWellFormedUTF8(dst, count);
}

// UTF-16 units of a string, read through the safe copy a chunk at a time.
struct UnitReader {
  // Keeps a window of up to 32 units, so a walk over the string makes one safe copy per 32 units.
  // chunkStart -1 means no window has been read yet.
  const void* characters = nullptr;
  int64_t length = 0;
  int64_t chunkStart = -1;
  int chunkCount = 0;
  uint16_t chunk[32];

  bool unit(int64_t index, uint16_t* out) {
    if (chunkStart < 0 || index < chunkStart || index >= chunkStart + chunkCount) {
      // The window starts at the unit asked for and stops at the string's end. Example: with
      // length 70, index 64 copies 6 units. Callers ask only for indices below length.
      int64_t remaining = length - index;
      int count = remaining < 32 ? int(remaining) : 32;
      if (!frmem_copySafely(offsetBy(characters, intptr_t(index) * 2), chunk, count * 2)) {
        return false;
      }
      chunkStart = index;
      chunkCount = count;
    }
    *out = chunk[index - chunkStart];
    return true;
  }
};

int copyUTF16String(const StringInfo& info, char* dst, int bufferSize) {
  UnitReader reader;
  reader.characters = info.characters;
  reader.length = info.length;
  int room = bufferSize - 1;
  int written = 0;
  int64_t i = 0;
  while (i < info.length) {
    uint16_t unit;
    // An unreadable unit, an unpaired high surrogate or a lone low surrogate each discard
    // everything written so far, so the result is either correct text or empty.
    if (!reader.unit(i, &unit)) {
      written = 0;
      break;
    }
    // A NUL unit ends the text but keeps what was already written.
    if (unit == 0) break;
    uint32_t codePoint = unit;
    int64_t next = i + 1;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint16_t low;
      if (next >= info.length || !reader.unit(next, &low) || low < 0xDC00 || low > 0xDFFF) {
        written = 0;
        break;
      }
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as
      // four bytes.
      codePoint = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
      next++;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      written = 0;
      break;
    }
    int bytes = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    // A character that does not fit whole ends the copy after the previous one, so the output is
    // never cut inside a UTF-8 sequence.
    if (bytes > room - written) break;
    uint8_t* out = reinterpret_cast<uint8_t*>(dst + written);
    switch (bytes) {
      case 1:
        out[0] = uint8_t(codePoint);
        break;
      case 2:
        out[0] = uint8_t(0xC0 | (codePoint >> 6));
        out[1] = uint8_t(0x80 | (codePoint & 0x3F));
        break;
      case 3:
        out[0] = uint8_t(0xE0 | (codePoint >> 12));
        out[1] = uint8_t(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (codePoint & 0x3F));
        break;
      default:
        out[0] = uint8_t(0xF0 | (codePoint >> 18));
        out[1] = uint8_t(0x80 | ((codePoint >> 12) & 0x3F));
        out[2] = uint8_t(0x80 | ((codePoint >> 6) & 0x3F));
        out[3] = uint8_t(0x80 | (codePoint & 0x3F));
        break;
    }
    written += bytes;
    i = next;
  }
  dst[written] = '\0';
  return written;
}

// ---- Numbers ----------------------------------------------------------------------------------

enum NumberKind { kNumberInvalid, kNumberInteger, kNumberFloat };

// kind says whether integer or real holds the value. An invalid result leaves both at zero.
struct NumberValue {
  NumberKind kind;
  int64_t integer;
  double real;
};

NumberValue readNumber(const void* object) {
  NumberValue result = {kNumberInvalid, 0, 0};
  if (object == nullptr) return result;
  if (isTagged(object)) {
    if (tagOf(object) != OBJRT_TAG_NUMBER) return result;
    // A tagged number carries its integer in the pointer and is always read as an integer, never
    // as a float.
    result.kind = kNumberInteger;
    result.integer = tagSignedPayload(object);
    return result;
  }
  // The header and the value's 8 bytes; the flags byte is the number's type.
  struct {
    objrt_base base;
    uint8_t value[8];
  } number;
  // The header and the 8 value bytes are copied at once; if any byte is unreadable, the number is
  // invalid.
  if (!readSafely(object, &number)) return result;
  int type = OBJRT_INFO_FLAGS(number.base.info);
  const uint8_t* v = number.value;
  // Each integer case reads only as many bytes as its type has and sign-extends the value to 64
  // bits.
  switch (type) {
    case OBJRT_NUMBER_SINT8:
    case OBJRT_NUMBER_CHAR: {
      int8_t x;
      memcpy(&x, v, sizeof(x));
      result = {kNumberInteger, x, 0};
      break;
    }
    case OBJRT_NUMBER_SINT16:
    case OBJRT_NUMBER_SHORT: {
      int16_t x;
      memcpy(&x, v, sizeof(x));
      result = {kNumberInteger, x, 0};
      break;
    }
    case OBJRT_NUMBER_SINT32:
    case OBJRT_NUMBER_INT: {
      int32_t x;
      memcpy(&x, v, sizeof(x));
      result = {kNumberInteger, x, 0};
      break;
    }
    case OBJRT_NUMBER_FLOAT32:
    case OBJRT_NUMBER_FLOAT: {
      float x;
      memcpy(&x, v, sizeof(x));
      result = {kNumberFloat, 0, double(x)};
      break;
    }
    case OBJRT_NUMBER_FLOAT64:
    case OBJRT_NUMBER_DOUBLE:
    case OBJRT_NUMBER_CGFLOAT: {
      double x;
      memcpy(&x, v, sizeof(x));
      result = {kNumberFloat, 0, x};
      break;
    }
    default:
      // Any other type code from 1 to 16 is read as a full 64-bit integer. Codes outside that
      // range leave the number invalid.
      if (type >= 1 && type <= 16) {
        int64_t x;
        memcpy(&x, v, sizeof(x));
        result = {kNumberInteger, x, 0};
      }
      break;
  }
  return result;
}

// A float as an integer without undefined behaviour: toward zero, clamped, NaN as 0.
int64_t clampToInteger(double value) {
  // NaN is the only value that is not equal to itself.
  if (!(value == value)) return 0;
  // This literal rounds to 2^63, which int64_t cannot hold, so every value at or above it is
  // clamped.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(value);
}

// ---- Arrays -----------------------------------------------------------------------------------

bool isValidArrayObject(const void* object, const ClassEntry& entry) {
  // A non-bridged array is only tested for 24 readable bytes. A bridged one must have a readable
  // header, and one stored as a deque must also have its separate store header readable.
  if (entry.subtype != kArrayBridged) return frmem_isMemoryReadable(object, 24);
  objrt_cfarray array;
  if (!readSafely(object, &array)) return false;
  uint8_t flags = OBJRT_INFO_FLAGS(array.base.info);
  if ((flags & OBJRT_CFARRAY_STORAGE_MASK) == OBJRT_CFARRAY_STORAGE_DEQUE) {
    return frmem_isMemoryReadable(array.store, int(sizeof(objrt_cfarray_store)));
  }
  return true;
}

struct ArrayInfo {
  int64_t count;
  const void* elements;  // null: not readable from here
};

bool readArrayInfo(const void* object, ArrayInfo* info) {
  // Tagged pointers are never treated as arrays.
  if (object == nullptr || isTagged(object)) return false;
  const ClassEntry& entry = objectEntry(object);
  // Only objects whose class matched an array entry are read; every other object fails.
  if (entry.type != FRObjCClassTypeArray) return false;
  info->elements = nullptr;
  if (entry.subtype == kArrayBridged) {
    objrt_cfarray array;
    if (!readSafely(object, &array)) return false;
    info->count = array.count;
    uint8_t flags = OBJRT_INFO_FLAGS(array.base.info);
    switch (flags & OBJRT_CFARRAY_STORAGE_MASK) {
      // A deque keeps its elements after a separate store header. A null store leaves the elements
      // unknown, while the count still stands.
      case OBJRT_CFARRAY_STORAGE_DEQUE:
        if (array.store != nullptr) {
          info->elements = offsetBy(array.store, sizeof(objrt_cfarray_store));
        }
        break;
      case OBJRT_CFARRAY_STORAGE_INLINE:
        // Inline elements follow the array's own header, which is longer when all callback bits
        // are set.
        info->elements =
            offsetBy(object, (flags & OBJRT_CFARRAY_CALLBACK_BITS) == OBJRT_CFARRAY_CALLBACK_BITS
                                 ? OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS
                                 : OBJRT_CFARRAY_HEADER_SIZE);
        break;
      // Other storage kinds give a count but no elements.
      default:
        break;
    }
  } else {
    objrt_array array;
    if (!readSafely(object, &array)) return false;
    info->count = int64_t(array.count);
    // Only immutable arrays have their elements right after the header. Mutable ones report a
    // count without elements.
    if (entry.subtype == kArrayImmutable) info->elements = offsetBy(object, sizeof(objrt_array));
  }
  // A negative count read from broken memory is reported as 0.
  if (info->count < 0) info->count = 0;
  return true;
}

// ---- Instance variables -----------------------------------------------------------------------

bool readClassIvars(const void* cls, IvarList* list) {
  ClassInfo info;
  return cls != nullptr && readClassInfo(cls, &info) && readIvarList(info.ro, list);
}

}  // namespace

extern "C" {

FRObjCType frobjc_objectType(const void* objectOrClass) {
  if (objectOrClass == nullptr) return FRObjCTypeUnknown;
  // Every tagged pointer counts as an object, whatever its tag; frobjc_isValidTaggedPointer is the
  // stricter test.
  if (isTagged(objectOrClass)) return FRObjCTypeObject;
  const void* cls = classOf(objectOrClass);
  ClassInfo info;
  char name[FROBJC_MAX_NAME_LENGTH];
  // The class must pass the full structure test, instance variables included, before anything else
  // is decided.
  if (!isValidClass(cls, &info, name)) return FRObjCTypeUnknown;
  // Only an address whose class is a metaclass claims to be a class itself, so only then must it
  // look like one; an instance's own words are its instance variables.
  if (info.ro.flags & OBJRT_RO_META) {
    ClassInfo self;
    // An address whose class is a metaclass is itself read as a class and must pass the same test.
    return isValidClass(objectOrClass, &self) ? FRObjCTypeClass : FRObjCTypeUnknown;
  }
  // The well-known families are no blocks: their objects skip the walk up the superclass chain.
  if (classEntryNamed(cls, name).type != FRObjCClassTypeUnknown) return FRObjCTypeObject;
  return isBlockClass(info) ? FRObjCTypeBlock : FRObjCTypeObject;
}

const char* frobjc_className(const void* cls) {
  ClassInfo info;
  if (cls == nullptr || isTagged(cls) || !readClassInfo(cls, &info)) return nullptr;
  // The name is returned in place, not copied; isValidName checked it through a throwaway buffer.
  return isValidName(info.ro.name) ? info.ro.name : nullptr;
}

const char* frobjc_objectClassName(const void* object) {
  if (object == nullptr) return nullptr;
  if (isTagged(object)) {
    const TagEntry& tag = tagEntry(object);
    // Only tags of a known type report a name, so NSAtom and the other unknown-typed entries give
    // null.
    return tag.type != FRObjCClassTypeUnknown ? tag.name : nullptr;
  }
  return frobjc_className(classOf(object));
}

FRObjCClassType frobjc_objectClassType(const void* object) {
  if (object == nullptr) return FRObjCClassTypeUnknown;
  // Tagged pointers are answered from kTags without any read. Other objects go through the class
  // table and are unknown when no name matches.
  if (isTagged(object)) return tagEntry(object).type;
  return objectEntry(object).type;
}

bool frobjc_isValidObject(const void* object) {
  if (object == nullptr) return false;
  if (isTagged(object)) return frobjc_isValidTaggedPointer(object);
  const void* cls = classOf(object);
  ClassInfo info;
  if (!isValidClass(cls, &info)) return false;
  const ClassEntry& entry = classEntry(cls);
  // There are two checks: the class structure first, then the entry's own test on the object's
  // memory.
  return entry.isValid(object, entry);
}

bool frobjc_isTaggedPointer(const void* pointer) {
  return isTagged(pointer);
}

bool frobjc_isValidTaggedPointer(const void* pointer) {
  return isTagged(pointer) && tagEntry(pointer).type != FRObjCClassTypeUnknown;
}

uintptr_t frobjc_taggedPointerPayload(const void* pointer) {
  // The shift is unsigned, so the top bits come in as zeros, unlike in tagSignedPayload.
  return reinterpret_cast<uintptr_t>(pointer) >> OBJRT_TAG_PAYLOAD_SHIFT;
}

int frobjc_copyStringContents(const void* string, char* dst, int bufferSize) {
  if (dst == nullptr || bufferSize <= 0) return 0;
  // The terminator is written first, so every later failure leaves an empty string. The answer is
  // the byte count without the terminator.
  dst[0] = '\0';
  if (string == nullptr) return 0;
  if (isTagged(string)) {
    if (tagOf(string) != OBJRT_TAG_STRING) return 0;
    return copyTaggedString(string, dst, bufferSize);
  }
  StringInfo info;
  if (!readStringInfo(string, &info)) return 0;
  // UTF-16 strings are converted to UTF-8. 8-bit strings are copied and made well-formed, with
  // invalid bytes becoming '?'.
  return info.unicode ? copyUTF16String(info, dst, bufferSize)
                      : copy8BitString(info, dst, bufferSize);
}

int64_t frobjc_stringLength(const void* string) {
  if (string == nullptr) return 0;
  // The length is in the string's own units (UTF-16 units for a unicode string), not the UTF-8
  // bytes frobjc_copyStringContents writes.
  if (isTagged(string)) return tagOf(string) == OBJRT_TAG_STRING ? tagExtra(string) : 0;
  StringInfo info;
  return readStringInfo(string, &info) ? info.length : 0;
}

double frobjc_dateContents(const void* date) {
  if (date == nullptr) return 0;
  // Every failure answers 0, the same value as a date whose value is 0.
  if (isTagged(date)) return tagOf(date) == OBJRT_TAG_DATE ? tagDateValue(date) : 0;
  double seconds;
  return readSafely(offsetBy(date, offsetof(objrt_date, seconds)), &seconds) ? seconds : 0;
}

double frobjc_numberAsFloat(const void* number) {
  NumberValue value = readNumber(number);
  switch (value.kind) {
    case kNumberInteger:
      return double(value.integer);
    case kNumberFloat:
      return value.real;
    default:
      // An unreadable or unknown number is NaN here, while frobjc_numberAsInteger answers 0 for
      // it.
      return __builtin_nan("");
  }
}

int64_t frobjc_numberAsInteger(const void* number) {
  NumberValue value = readNumber(number);
  switch (value.kind) {
    case kNumberInteger:
      return value.integer;
    case kNumberFloat:
      return clampToInteger(value.real);
    default:
      return 0;
  }
}

bool frobjc_numberIsFloat(const void* number) {
  // True only for the float kinds; tagged numbers always count as integers.
  return readNumber(number).kind == kNumberFloat;
}

int64_t frobjc_arrayCount(const void* array) {
  ArrayInfo info;
  return readArrayInfo(array, &info) ? info.count : 0;
}

int frobjc_arrayContents(const void* array, uintptr_t* contents, int maxCount) {
  if (contents == nullptr || maxCount <= 0) return 0;
  ArrayInfo info;
  // Arrays whose element storage is unknown, such as mutable ones, answer 0 even when their count
  // is not zero.
  if (!readArrayInfo(array, &info) || info.elements == nullptr) return 0;
  int64_t count = info.count < maxCount ? info.count : maxCount;
  // Keeps the byte count within int for frmem_copySafely. Example: with 8-byte elements the cap is
  // 268435455 elements.
  if (count > INT32_MAX / int64_t(sizeof(uintptr_t))) count = INT32_MAX / sizeof(uintptr_t);
  if (count == 0) return 0;
  // All or nothing: a single unreadable part of the element range gives 0, not a partial list.
  if (!frmem_copySafely(info.elements, contents, int(count * int64_t(sizeof(uintptr_t))))) {
    return 0;
  }
  return int(count);
}

int frobjc_ivarCount(const void* cls) {
  IvarList list;
  // The count comes from the header alone. Entries are not checked here, so frobjc_ivarList may
  // answer fewer.
  return readClassIvars(cls, &list) ? int(list.count) : 0;
}

int frobjc_ivarList(const void* cls, FRObjCIvar* dstIvars, int maxCount) {
  IvarList list;
  if (dstIvars == nullptr || maxCount <= 0 || !readClassIvars(cls, &list)) return 0;
  int count = int(list.count) < maxCount ? int(list.count) : maxCount;
  for (int i = 0; i < count; i++) {
    objrt_ivar ivar;
    char name[FROBJC_MAX_NAME_LENGTH];
    // Stops at the first bad entry and answers how many good entries came before it.
    if (!readValidIvar(list, uint32_t(i), &ivar, name)) return i;
    // name and type point into the inspected memory; they are not copies.
    dstIvars[i].name = ivar.name;
    dstIvars[i].type = ivar.type;
    dstIvars[i].index = i;
  }
  return count;
}

bool frobjc_ivarNamed(const void* cls, const char* name, FRObjCIvar* dst) {
  IvarList list;
  if (name == nullptr || dst == nullptr || !readClassIvars(cls, &list)) return false;
  for (uint32_t i = 0; i < list.count; i++) {
    objrt_ivar ivar;
    char entryName[FROBJC_MAX_NAME_LENGTH];
    // A bad entry before the match ends the search with false, even when a later entry would
    // match.
    if (!readValidIvar(list, i, &ivar, entryName)) return false;
    if (strcmp(entryName, name) == 0) {
      dst->name = ivar.name;
      dst->type = ivar.type;
      dst->index = int(i);
      return true;
    }
  }
  return false;
}

bool frobjc_ivarValue(const void* object, int ivarIndex, void* dst, int dstSize) {
  if (object == nullptr || dst == nullptr || dstSize <= 0) return false;
  if (isTagged(object)) {
    // Tagged pointers have no instance variables. A tagged number or date gives its 64-bit value
    // instead, whatever the index.
    int64_t value;
    if (tagOf(object) == OBJRT_TAG_NUMBER) {
      value = tagSignedPayload(object);
    } else if (tagOf(object) == OBJRT_TAG_DATE) {
      // The date's bits with the tag nibble cleared, as an integer; tagDateValue reads the same
      // bits as a double.
      value = int64_t(reinterpret_cast<uintptr_t>(object) & ~uintptr_t(0xF));
    } else {
      return false;
    }
    if (dstSize < int(sizeof(value))) return false;
    memcpy(dst, &value, sizeof(value));
    return true;
  }
  IvarList list;
  if (ivarIndex < 0 || !readClassIvars(classOf(object), &list)) return false;
  if (uint32_t(ivarIndex) >= list.count) return false;
  objrt_ivar ivar;
  int32_t offset;
  // Unlike readValidIvar, only the entry and its offset word are read, because only the offset and
  // the size are used.
  if (!readSafely(ivarEntryAddress(list, uint32_t(ivarIndex)), &ivar) ||
      !readSafely(ivar.offset, &offset)) {
    return false;
  }
  // The size comes from memory that may be broken: never more than the caller's room.
  if (offset < 0 || ivar.size == 0 || ivar.size > uint32_t(dstSize)) return false;
  // Example: offset 16 and size 8 copy 8 bytes from object + 16. A dstSize of 4 would have been
  // refused above.
  return frmem_copySafely(offsetBy(object, offset), dst, int(ivar.size));
}

}  // extern "C"
