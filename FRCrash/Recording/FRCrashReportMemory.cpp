// Memory objects for the report writer. Crash-time code: no allocation, no locks, async-signal-safe
// calls only; memory is read through the safe copy, and the buffers (the runtime-string copy, the
// plain-string test, the instance-variable list, a C++ type name) are on the stack, each in the
// frame of the one function that needs it, so that nested descriptions stay small.
//
// The cheap tests come first, so that the words of a stack that point nowhere cost no copy: zero,
// tagged pointers, addresses outside user space. Then one copy of the first word tells a C++
// object (whose first word points into an image's read-only data) from the rest.
#include "FRCrash/Recording/FRCrashReportMemory.h"

#include <stddef.h>
#include <string.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRObjC.h"
#include "platform/dyld/Dyld.h"
#include "platform/objrt/ObjRTLayout.h"

namespace {

// User space on x86-64 ends below 2^47; the first page is never mapped.
constexpr uintptr_t kLowestAddress = 0x1000;
constexpr uintptr_t kUserSpaceEnd = uintptr_t(1) << 47;

enum class Kind {
  Unknown,
  ObjCObject,
  ObjCClass,
  ObjCBlock,
  CppObject,
};

// What one look at an address found. For a C++ object, its type name (mangled, as the run time
// keeps it) is copied here.
struct Probe {
  Kind kind;
  char cppName[FRCRMEM_CPP_NAME_BUFFER_SIZE];
};

const void* asPointer(uintptr_t address) {
  return reinterpret_cast<const void*>(address);
}

bool isUserSpaceAddress(uintptr_t address) {
  return address >= kLowestAddress && address < kUserSpaceEnd;
}

bool readWord(uintptr_t address, uintptr_t* value) {
  return isUserSpaceAddress(address) && frmem_copySafely(asPointer(address), value, sizeof(*value));
}

// A mangled type name: printable ASCII without spaces, NUL-terminated within the buffer.
bool isMangledTypeName(const char* name, int length) {
  if (length <= 0) return false;
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// A polymorphic C++ object: its first word points at a virtual table in an image's read-only
// data; the word before the table points at a type_info there too, whose second word points at
// its name, read-only text as well. The name is copied into the probe without the '*' that marks
// the names of types local to one image.
bool probeCppObject(uintptr_t firstWord, Probe* probe) {
  if (!isUserSpaceAddress(firstWord) || firstWord % sizeof(uintptr_t) != 0 ||
      !dyld_is_readonly_data_address(firstWord)) {
    return false;
  }
  uintptr_t typeInfo = 0;
  if (!readWord(firstWord - sizeof(uintptr_t), &typeInfo) || typeInfo % sizeof(uintptr_t) != 0 ||
      !dyld_is_readonly_data_address(typeInfo)) {
    return false;
  }
  uintptr_t name = 0;
  if (!readWord(typeInfo + sizeof(uintptr_t), &name) || !isUserSpaceAddress(name) ||
      !dyld_is_readonly_data_address(name)) {
    return false;
  }
  char* buffer = probe->cppName;
  int copied = frmem_copyMaxPossible(asPointer(name), buffer, FRCRMEM_CPP_NAME_BUFFER_SIZE);
  const char* end = static_cast<const char*>(memchr(buffer, '\0', size_t(copied)));
  if (end == nullptr) return false;
  int start = buffer[0] == '*' ? 1 : 0;
  int length = int(end - buffer) - start;
  if (!isMangledTypeName(buffer + start, length)) return false;
  memmove(buffer, buffer + start, size_t(length) + 1);
  return true;
}

Kind objcKind(uintptr_t address) {
  switch (frobjc_objectType(asPointer(address))) {
    case FRObjCTypeObject:
      return Kind::ObjCObject;
    case FRObjCTypeClass:
      return Kind::ObjCClass;
    case FRObjCTypeBlock:
      return Kind::ObjCBlock;
    default:
      return Kind::Unknown;
  }
}

// What lies at the address, short of the plain-string test.
void probe(uintptr_t address, Probe* result) {
  result->kind = Kind::Unknown;
  if (address == 0) return;
  if (frobjc_isTaggedPointer(asPointer(address))) {
    result->kind = objcKind(address);
    return;
  }
  uintptr_t firstWord = 0;
  if (!readWord(address, &firstWord)) return;
  if (probeCppObject(firstWord, result)) {
    result->kind = Kind::CppObject;
    return;
  }
  result->kind = objcKind(address);
}

// ---- Plain strings -----------------------------------------------------------------------------

// The number of continuation bytes a lead byte announces: 1 to 5, or -1 for a byte that cannot
// start a sequence (a continuation byte, 0xFE, 0xFF).
int continuationCount(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF7) return 3;
  if (lead >= 0xF8 && lead <= 0xFB) return 4;
  if (lead >= 0xFC && lead <= 0xFD) return 5;
  return -1;
}

bool isContinuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

// Copies the text at the address into buffer when it is a plain string: at least 4 bytes before a
// NUL within 500 readable bytes, no control bytes but tab, line feed and carriage return, and every
// byte of 0x80 or more part of a sequence that a lead byte announces. Answers its length, or -1.
int copyPlainString(uintptr_t address, char buffer[FRCRMEM_PLAIN_STRING_TEST_SIZE]) {
  if (address == 0 || address > UINTPTR_MAX - FRCRMEM_PLAIN_STRING_TEST_SIZE) return -1;
  if (!isUserSpaceAddress(address)) return -1;
  if (!frmem_copySafely(asPointer(address), buffer, FRCRMEM_PLAIN_STRING_TEST_SIZE)) return -1;
  const char* end = static_cast<const char*>(memchr(buffer, '\0', FRCRMEM_PLAIN_STRING_TEST_SIZE));
  if (end == nullptr) return -1;
  int length = int(end - buffer);
  if (length < 4) return -1;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(buffer);
  for (int i = 0; i < length; i++) {
    unsigned char c = text[i];
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return -1;
    } else if (c >= 0x80) {
      int count = continuationCount(c);
      if (count < 0) return -1;
      for (int k = 1; k <= count; k++) {
        if (i + k >= length || !isContinuation(text[i + k])) return -1;
      }
      i += count;
    }
  }
  return length;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0. The plain-string test
// lets through sequences that are no UTF-8 (overlong forms, surrogates, five- and six-byte forms);
// a report must hold only UTF-8, so those bytes are written as '?'.
int wellFormedLength(const unsigned char* text, int i, int length) {
  unsigned char lead = text[i];
  if (lead < 0x80) return 1;
  int count = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + count >= length) return 0;
  if (text[i + 1] < low || text[i + 1] > high) return 0;
  for (int k = 2; k <= count; k++) {
    if (!isContinuation(text[i + k])) return 0;
  }
  return count + 1;
}

void makeWellFormed(char* buffer, int length) {
  unsigned char* text = reinterpret_cast<unsigned char*>(buffer);
  for (int i = 0; i < length;) {
    int n = wellFormedLength(text, i, length);
    if (n == 0) {
      text[i++] = '?';
    } else {
      i += n;
    }
  }
}

// ---- The do-not-introspect list ----------------------------------------------------------------

// The list is read while this description runs: counted in before the pointer is loaded, so that a
// setter on another thread keeps the list it replaces alive until the count is back to 0.
const char* const* beginReadingClassList() {
  FRCrashReportConfiguration* configuration = frcrashreport_configuration();
  __atomic_add_fetch(&configuration->doNotIntrospectClassesReaders, 1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&configuration->doNotIntrospectClasses, __ATOMIC_SEQ_CST);
}

void endReadingClassList() {
  __atomic_sub_fetch(&frcrashreport_configuration()->doNotIntrospectClassesReaders, 1,
                     __ATOMIC_SEQ_CST);
}

bool isOnList(const char* const* list, const char* className) {
  if (list == nullptr || className == nullptr) return false;
  for (; *list != nullptr; list++) {
    if (strcmp(*list, className) == 0) return true;
  }
  return false;
}

// ---- Writing -----------------------------------------------------------------------------------

// One top-level description: the writer, what may not be introspected, and the shared budget.
struct Description {
  const FRCrashReportWriter* writer;
  const char* const* doNotIntrospect;
  int budget;
};

void writeMemoryObject(Description* d, const char* name, uintptr_t address);

// The value of a string or URL object, when its contents can be copied.
__attribute__((noinline)) void writeStringValue(Description* d, uintptr_t string) {
  char buffer[FRCRMEM_STRING_BUFFER_SIZE];
  if (frobjc_copyStringContents(asPointer(string), buffer, sizeof(buffer)) > 0) {
    d->writer->addStringElement(d->writer, "value", buffer);
  }
}

void writeURLValue(Description* d, uintptr_t url) {
  if (frobjc_isTaggedPointer(asPointer(url))) return;
  uintptr_t string = 0;
  if (readWord(url + offsetof(objrt_url, string), &string)) writeStringValue(d, string);
}

// An integer ivar of the type's own width, sign-extended.
bool readSignedIvar(uintptr_t object, int index, int width, int64_t* value) {
  unsigned char bytes[8] = {};
  if (!frobjc_ivarValue(asPointer(object), index, bytes, width)) return false;
  uint64_t raw = 0;
  memcpy(&raw, bytes, sizeof(raw));
  int shift = 64 - 8 * width;
  *value = shift > 0 ? int64_t(raw << shift) >> shift : int64_t(raw);
  return true;
}

bool readUnsignedIvar(uintptr_t object, int index, int width, uint64_t* value) {
  unsigned char bytes[8] = {};
  if (!frobjc_ivarValue(asPointer(object), index, bytes, width)) return false;
  memcpy(value, bytes, sizeof(*value));
  return true;
}

// The width of an integer type character as the type encoding defines it ("l" is 32 bits).
int integerWidth(char type) {
  switch (type) {
    case 'c':
    case 'C':
    case 'B':
      return 1;
    case 's':
    case 'S':
      return 2;
    case 'i':
    case 'I':
    case 'l':
    case 'L':
      return 4;
    default:
      return 8;
  }
}

void writeIvar(Description* d, uintptr_t object, const FRObjCIvar& ivar) {
  const FRCrashReportWriter* w = d->writer;
  char type = ivar.type != nullptr ? ivar.type[0] : '\0';
  switch (type) {
    case '@':
    case '#':
    case ':':
    case '*': {
      uintptr_t pointer = 0;
      if (frobjc_ivarValue(asPointer(object), ivar.index, &pointer, sizeof(pointer))) {
        writeMemoryObject(d, ivar.name, pointer);
      }
      break;
    }
    case 'B': {
      uint64_t value = 0;
      if (readUnsignedIvar(object, ivar.index, 1, &value)) {
        w->addBooleanElement(w, ivar.name, value != 0);
      }
      break;
    }
    case 'c':
    case 'i':
    case 's':
    case 'l':
    case 'q': {
      int64_t value = 0;
      if (readSignedIvar(object, ivar.index, integerWidth(type), &value)) {
        w->addIntegerElement(w, ivar.name, value);
      }
      break;
    }
    case 'C':
    case 'I':
    case 'S':
    case 'L':
    case 'Q': {
      uint64_t value = 0;
      if (readUnsignedIvar(object, ivar.index, integerWidth(type), &value)) {
        w->addUIntegerElement(w, ivar.name, value);
      }
      break;
    }
    case 'f': {
      float value = 0;
      if (frobjc_ivarValue(asPointer(object), ivar.index, &value, sizeof(value))) {
        w->addFloatingPointElement(w, ivar.name, double(value));
      }
      break;
    }
    case 'd': {
      double value = 0;
      if (frobjc_ivarValue(asPointer(object), ivar.index, &value, sizeof(value))) {
        w->addFloatingPointElement(w, ivar.name, value);
      }
      break;
    }
    default:
      break;
  }
}

// "ivars": a tagged pointer's payload, or the first instance variables of the object's class.
__attribute__((noinline)) void writeIvars(Description* d, uintptr_t object) {
  const FRCrashReportWriter* w = d->writer;
  d->budget--;
  w->beginObject(w, "ivars");
  if (frobjc_isTaggedPointer(asPointer(object))) {
    w->addIntegerElement(w, "tagged_payload",
                         int64_t(frobjc_taggedPointerPayload(asPointer(object))));
  } else {
    uintptr_t cls = 0;
    FRObjCIvar ivars[FRCRMEM_MAX_IVARS];
    int count = 0;
    if (readWord(object, &cls)) {
      if (cls & OBJRT_ISA_NONPOINTER_BIT) cls &= OBJRT_ISA_CLASS_MASK;
      count = frobjc_ivarList(asPointer(cls), ivars, FRCRMEM_MAX_IVARS);
    }
    d->budget -= count;
    for (int i = 0; i < count; i++) writeIvar(d, object, ivars[i]);
  }
  w->endContainer(w);
}

void writeObjectContents(Description* d, uintptr_t object) {
  const FRCrashReportWriter* w = d->writer;
  switch (frobjc_objectClassType(asPointer(object))) {
    case FRObjCClassTypeString:
      writeStringValue(d, object);
      break;
    case FRObjCClassTypeURL:
      writeURLValue(d, object);
      break;
    case FRObjCClassTypeDate:
      w->addFloatingPointElement(w, "value", frobjc_dateContents(asPointer(object)));
      break;
    case FRObjCClassTypeNumber:
      w->addFloatingPointElement(w, "value", frobjc_numberAsFloat(asPointer(object)));
      break;
    case FRObjCClassTypeArray: {
      uintptr_t first = 0;
      if (d->budget > 0 && frobjc_arrayContents(asPointer(object), &first, 1) == 1) {
        writeMemoryObject(d, "first_object", first);
      }
      break;
    }
    default:
      if (d->budget > 0) writeIvars(d, object);
      break;
  }
}

// A memory object whose address holds no object: a plain string, or nothing useful. The
// 500-byte test buffer lives only in this frame.
__attribute__((noinline)) void writeNonObject(Description* d, uintptr_t address) {
  const FRCrashReportWriter* w = d->writer;
  if (address == 0) {
    w->addStringElement(w, "type", "null_pointer");
    return;
  }
  char buffer[FRCRMEM_PLAIN_STRING_TEST_SIZE];
  int length = copyPlainString(address, buffer);
  if (length < 0) {
    w->addStringElement(w, "type", "unknown");
    return;
  }
  makeWellFormed(buffer, length);
  w->addStringElement(w, "type", "string");
  w->addStringElement(w, "value", buffer);
}

// Begins the memory object, with what every one has.
void beginMemoryObject(Description* d, const char* name, uintptr_t address, const char* zombie) {
  const FRCrashReportWriter* w = d->writer;
  d->budget--;
  w->beginObject(w, name);
  w->addUIntegerElement(w, "address", address);
  if (zombie != nullptr) w->addStringElement(w, "last_deallocated_obj", zombie);
}

void writeProbed(Description* d, uintptr_t address, const Probe& probe) {
  const FRCrashReportWriter* w = d->writer;
  const void* pointer = asPointer(address);
  switch (probe.kind) {
    case Kind::ObjCBlock: {
      const char* className = frobjc_objectClassName(pointer);
      w->addStringElement(w, "type", "objc_block");
      if (className != nullptr) w->addStringElement(w, "class", className);
      break;
    }
    case Kind::ObjCClass: {
      const char* className = frobjc_className(pointer);
      w->addStringElement(w, "type", "objc_class");
      if (className != nullptr) w->addStringElement(w, "class", className);
      break;
    }
    case Kind::ObjCObject: {
      const char* className = frobjc_objectClassName(pointer);
      w->addStringElement(w, "type", "objc_object");
      if (className != nullptr) w->addStringElement(w, "class", className);
      if (!isOnList(d->doNotIntrospect, className)) writeObjectContents(d, address);
      break;
    }
    case Kind::CppObject:
      w->addStringElement(w, "type", "cpp_object");
      w->addStringElement(w, "class", probe.cppName);
      break;
    case Kind::Unknown:
      writeNonObject(d, address);
      break;
  }
}

__attribute__((noinline)) void writeMemoryObject(Description* d, const char* name,
                                                 uintptr_t address) {
  Probe found;
  probe(address, &found);
  beginMemoryObject(d, name, address, frzombie_className(address));
  writeProbed(d, address, found);
  d->writer->endContainer(d->writer);
}

// A top-level memory object that is only a plain string: written only when the test passes.
__attribute__((noinline)) void writePlainStringIfValid(Description* d, const char* name,
                                                       uintptr_t address) {
  char buffer[FRCRMEM_PLAIN_STRING_TEST_SIZE];
  int length = copyPlainString(address, buffer);
  if (length < 0) return;
  makeWellFormed(buffer, length);
  const FRCrashReportWriter* w = d->writer;
  beginMemoryObject(d, name, address, nullptr);
  w->addStringElement(w, "type", "string");
  w->addStringElement(w, "value", buffer);
  w->endContainer(w);
}

}  // namespace

extern "C" {

void frcrmem_writeMemoryObject(const FRCrashReportWriter* writer, const char* name,
                               uintptr_t address) {
  Description d = {writer, beginReadingClassList(), FRCRMEM_BUDGET};
  writeMemoryObject(&d, name, address);
  endReadingClassList();
}

void frcrmem_writeIfNotable(const FRCrashReportWriter* writer, const char* name,
                            uintptr_t address) {
  // Small integers are not notable, odd ones included, although the tag bit would make them
  // tagged pointers (5 a string, 7 a number): registers hold counts and flags far more often than
  // tagged objects with a payload of 0 to 15.
  if (address < kLowestAddress) return;
  const void* pointer = asPointer(address);
  if (frobjc_isTaggedPointer(pointer) && !frobjc_isValidTaggedPointer(pointer)) return;
  const char* zombie = frzombie_className(address);
  // Most words point nowhere: no copy is made for them.
  if (zombie == nullptr && !frobjc_isTaggedPointer(pointer) && !isUserSpaceAddress(address)) {
    return;
  }
  Probe found;
  probe(address, &found);
  Description d = {writer, beginReadingClassList(), FRCRMEM_BUDGET};
  if (found.kind != Kind::Unknown || zombie != nullptr) {
    beginMemoryObject(&d, name, address, zombie);
    writeProbed(&d, address, found);
    writer->endContainer(writer);
  } else {
    writePlainStringIfValid(&d, name, address);
  }
  endReadingClassList();
}

}  // extern "C"
