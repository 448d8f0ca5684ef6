// Classes and objects of the object runtime built by hand, in the shapes of
// platform/objrt/ObjRTLayout.h, for the introspection tests and bench. Everything lives for the
// whole process: introspection caches class pointers, so a class's memory is never reused.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/objrt/ObjRTLayout.h"

namespace objrt_fixture {

// Zeroed, 16-byte aligned, never freed (and always reachable, so no leak check reports it).
inline void* allocate(size_t size) {
  static auto* blocks = new std::vector<void*>();
  size_t rounded = (size + 15) / 16 * 16;
  void* p = std::aligned_alloc(16, rounded ? rounded : 16);
  std::memset(p, 0, rounded);
  blocks->push_back(p);
  return p;
}

template <typename T>
T* make(size_t extra = 0) {
  return static_cast<T*>(allocate(sizeof(T) + extra));
}

inline const char* text(const std::string& s) {
  char* p = static_cast<char*>(allocate(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

struct IvarSpec {
  const char* name;
  const char* type;
  int32_t offset;
  uint32_t size;
};

inline objrt_ivar_list* makeIvarList(std::initializer_list<IvarSpec> ivars,
                                     uint32_t entrySize = sizeof(objrt_ivar)) {
  size_t count = ivars.size();
  auto* list = static_cast<objrt_ivar_list*>(
      allocate(offsetof(objrt_ivar_list, first) + (count ? count : 1) * entrySize));
  list->entsizeAndFlags = entrySize;
  list->count = uint32_t(count);
  auto* entry = reinterpret_cast<char*>(&list->first);
  for (const IvarSpec& ivarDesc : ivars) {
    auto* ivar = reinterpret_cast<objrt_ivar*>(entry);
    ivar->offset = make<int32_t>();
    *ivar->offset = ivarDesc.offset;
    ivar->name = ivarDesc.name;
    ivar->type = ivarDesc.type;
    ivar->alignmentRaw = 3;
    ivar->size = ivarDesc.size;
    entry += entrySize;
  }
  return list;
}

// A class structure with its read-write and read-only data.
inline objrt_class* makeClassStructure(const char* name, uint32_t roFlags,
                                       const objrt_ivar_list* ivars = nullptr) {
  auto* ro = make<objrt_class_ro>();
  ro->flags = roFlags;
  ro->instanceStart = 8;
  ro->instanceSize = 8;
  ro->name = name;
  ro->ivars = ivars;
  auto* rw = make<objrt_class_rw>();
  rw->ro = ro;
  auto* cls = make<objrt_class>();
  cls->dataBits = reinterpret_cast<uintptr_t>(rw) | 0x1;  // a flag bit that must be masked off
  return cls;
}

inline objrt_class_ro* roOf(objrt_class* cls) {
  auto* rw = reinterpret_cast<objrt_class_rw*>(cls->dataBits & OBJRT_CLASS_DATA_MASK);
  return const_cast<objrt_class_ro*>(rw->ro);
}

struct Runtime {
  objrt_class* rootClass;  // NSObject
  objrt_class* rootMeta;

  Runtime() {
    rootMeta = makeClassStructure("NSObject", OBJRT_RO_META | OBJRT_RO_ROOT);
    rootClass = makeClassStructure("NSObject", OBJRT_RO_ROOT);
    rootMeta->isa = rootMeta;
    rootMeta->superclass = rootClass;
    rootClass->isa = rootMeta;
  }

  // A class and its metaclass, below superclass (NSObject when none is given).
  objrt_class* makeClass(const char* name, objrt_class* superclass = nullptr,
                         const objrt_ivar_list* ivars = nullptr) {
    if (superclass == nullptr) superclass = rootClass;
    objrt_class* meta = makeClassStructure(name, OBJRT_RO_META);
    meta->isa = rootMeta;
    meta->superclass = superclass->isa;
    objrt_class* cls = makeClassStructure(name, 0, ivars);
    cls->isa = meta;
    cls->superclass = superclass;
    return cls;
  }
};

// The runtime's well-known classes, built once.
struct Families {
  Runtime rt;
  objrt_class* cfString = rt.makeClass("__NSCFString");
  objrt_class* constantString = rt.makeClass("__NSCFConstantString");
  objrt_class* array0 = rt.makeClass("__NSArray0");
  objrt_class* arrayI = rt.makeClass("__NSArrayI");
  objrt_class* arrayM = rt.makeClass("__NSArrayM");
  objrt_class* cfArray = rt.makeClass("__NSCFArray");
  objrt_class* date = rt.makeClass("__NSDate");
  objrt_class* number = rt.makeClass("__NSCFNumber");
  objrt_class* url = rt.makeClass("NSURL");
  objrt_class* block = rt.makeClass("NSBlock");
  objrt_class* globalBlock = rt.makeClass("__NSGlobalBlock__", block);
  // An ordinary class with instance variables: a 64-bit integer and an object.
  objrt_class* thing = rt.makeClass(
      "Thing", nullptr,
      makeIvarList({{"count", "q", 8, 8}, {"title", "@", 16, 8}, {"flag", "c", 24, 1}}));
};

inline Families& families() {
  static Families* f = new Families();
  return *f;
}

inline uintptr_t isaOf(const objrt_class* cls) {
  return reinterpret_cast<uintptr_t>(cls);
}

// The non-pointer form of a class word: class bits plus reference count and flags.
inline uintptr_t nonPointerIsa(const objrt_class* cls) {
  return reinterpret_cast<uintptr_t>(cls) | OBJRT_ISA_NONPOINTER_BIT | (uintptr_t(0x2A) << 56) |
         0x4;
}

// ---- Instances of each family ------------------------------------------------------------------

// 8-bit, inline, explicit 32-bit length at +16 and characters at +20.
inline void* stringInline(const std::string& s, uint8_t flags = 0) {
  auto* o = static_cast<objrt_string_inline*>(
      allocate(OBJRT_STRING_INLINE_CHARACTERS_OFFSET + s.size() + 1));
  o->base.isa = isaOf(families().cfString);
  o->base.info = flags;
  o->length = uint32_t(s.size());
  std::memcpy(reinterpret_cast<char*>(o) + OBJRT_STRING_INLINE_CHARACTERS_OFFSET, s.data(),
              s.size());
  return o;
}

// Inline with a length byte in front of the characters (flags 0x04, not mutable).
inline void* stringLengthByte(const std::string& s) {
  auto* o = static_cast<objrt_base*>(allocate(sizeof(objrt_base) + 1 + s.size() + 1));
  o->isa = isaOf(families().constantString);
  o->info = OBJRT_STRING_HAS_LENGTH_BYTE;
  auto* contents = reinterpret_cast<uint8_t*>(o + 1);
  contents[0] = uint8_t(s.size());
  std::memcpy(contents + 1, s.data(), s.size());
  return o;
}

// Out of line with an explicit 64-bit length; UTF-16 when unicode is set.
inline void* stringOutOfLine(const void* buffer, int64_t length, bool unicode = false) {
  auto* o = make<objrt_string_outofline>();
  o->base.isa = nonPointerIsa(families().cfString);
  o->base.info = 0x60 | (unicode ? OBJRT_STRING_UNICODE : 0);
  o->buffer = buffer;
  o->length = length;
  return o;
}

inline void* stringUTF16(const std::u16string& s) {
  auto* buffer = static_cast<char16_t*>(allocate((s.size() + 1) * 2));
  std::memcpy(buffer, s.data(), s.size() * 2);
  return stringOutOfLine(buffer, int64_t(s.size()), true);
}

inline void* number(uint8_t type, const void* value, size_t size) {
  auto* o = make<objrt_number>();
  o->base.isa = isaOf(families().number);
  o->base.info = type;
  std::memcpy(&o->value, value, size);
  return o;
}

template <typename T>
void* number(uint8_t type, T value) {
  return number(type, &value, sizeof(value));
}

inline void* date(double seconds) {
  auto* o = make<objrt_date>();
  o->isa = isaOf(families().date);
  o->seconds = seconds;
  return o;
}

inline void* arrayI(const std::vector<uintptr_t>& elements, objrt_class* cls = nullptr) {
  auto* o = static_cast<objrt_array*>(allocate(sizeof(objrt_array) + elements.size() * 8 + 8));
  o->isa = isaOf(cls ? cls : families().arrayI);
  o->count = elements.size();
  if (!elements.empty()) std::memcpy(o + 1, elements.data(), elements.size() * 8);
  return o;
}

inline void* arrayM(uint64_t count) {
  auto* o = static_cast<objrt_array*>(allocate(sizeof(objrt_array) + 8));
  o->isa = isaOf(families().arrayM);
  o->count = count;
  return o;
}

// The bridged array: elements in a deque store (flags 2) or inline after the header (flags 0;
// with callbacks, flags 0x0C, after the longer header).
inline void* cfArray(const std::vector<uintptr_t>& elements, uint8_t flags) {
  bool inlineStorage = (flags & OBJRT_CFARRAY_STORAGE_MASK) == OBJRT_CFARRAY_STORAGE_INLINE;
  size_t header = (flags & OBJRT_CFARRAY_CALLBACK_BITS) == OBJRT_CFARRAY_CALLBACK_BITS
                      ? OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS
                      : OBJRT_CFARRAY_HEADER_SIZE;
  auto* o = static_cast<objrt_cfarray*>(allocate(header + elements.size() * 8 + 8));
  o->base.isa = isaOf(families().cfArray);
  o->base.info = flags;
  o->count = int64_t(elements.size());
  if (inlineStorage) {
    if (!elements.empty())
      std::memcpy(reinterpret_cast<char*>(o) + header, elements.data(), elements.size() * 8);
  } else {
    auto* store = static_cast<objrt_cfarray_store*>(allocate(16 + elements.size() * 8));
    store->capacity = elements.size();
    if (!elements.empty()) std::memcpy(store + 1, elements.data(), elements.size() * 8);
    o->store = store;
  }
  return o;
}

inline void* url(const void* string) {
  auto* o = make<objrt_url>();
  o->base.isa = isaOf(families().url);
  o->string = string;
  return o;
}

inline void* instanceOf(objrt_class* cls, size_t size = 32) {
  auto* o = static_cast<uintptr_t*>(allocate(size));
  o[0] = isaOf(cls);
  return o;
}

// ---- Tagged pointers ---------------------------------------------------------------------------

inline const void* tagged(int tag, uint64_t payload, int extra = 0) {
  return reinterpret_cast<const void*>(
      uintptr_t(payload << OBJRT_TAG_PAYLOAD_SHIFT) | uintptr_t(extra) << OBJRT_TAG_EXTRA_SHIFT |
      uintptr_t(tag) << OBJRT_TAG_SHIFT | OBJRT_TAGGED_POINTER_BIT);
}

// A tagged string of up to 11 characters, encoded as the runtime encodes it.
inline const void* taggedString(const std::string& s) {
  uint64_t payload = 0;
  size_t n = s.size();
  const char* table = OBJRT_TAGGED_STRING_TABLE;
  if (n <= OBJRT_TAGGED_STRING_MAX_BYTES) {
    for (size_t i = 0; i < n; i++) payload |= uint64_t(uint8_t(s[i])) << (8 * i);
  } else {
    int bits = n <= OBJRT_TAGGED_STRING_MAX_SIX_BIT ? 6 : 5;
    for (size_t i = 0; i < n; i++) {
      uint64_t index = uint64_t(std::strchr(table, s[i]) - table);
      payload = (payload << bits) | index;
    }
  }
  return tagged(OBJRT_TAG_STRING, payload, int(n));
}

// ---- Hostile memory ----------------------------------------------------------------------------

// Readable pages followed by a PROT_NONE page: end() is the first byte that faults.
class GuardedPages {
 public:
  explicit GuardedPages(size_t readablePages = 1) : readable_(readablePages * pageSize()) {
    base_ = static_cast<char*>(mmap(nullptr, readable_ + pageSize(), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + readable_, pageSize(), PROT_NONE);
  }
  ~GuardedPages() { munmap(base_, readable_ + pageSize()); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  char* begin() const { return base_; }
  char* end() const { return base_ + readable_; }
  // size bytes that end exactly at the guard page.
  char* atEnd(size_t size) const { return end() - size; }

  static size_t pageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

 private:
  size_t readable_;
  char* base_;
};

// Addresses that no mapping can ever cover: below the kernel's lowest mappable address, and past
// the end of the user half of the address space.
inline const void* unmappedLow() {
  return reinterpret_cast<const void*>(uintptr_t(0x8000));
}
inline const void* nonCanonical() {
  return reinterpret_cast<const void*>(uintptr_t(0x800000000000));
}

}  // namespace objrt_fixture
