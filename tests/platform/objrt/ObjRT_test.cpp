// The object runtime: classes and objects in the shared layout (ObjRTLayout.h), read back at the
// header's offsets; reference counting and deallocation through replaceable "dealloc"; message
// sending; every stored and tagged form of the value classes; raising and catching NSException.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"
#include "platform/objrt/Runtime.h"

namespace {

// Copies the bytes at a raw offset instead of dereferencing a cast pointer, so a field of any type
// and alignment can be read. The tests check layout at fixed offsets this way rather than through
// the runtime's accessors.
template <typename T>
T fieldAt(const void* object, size_t offset) {
  T value;
  memcpy(&value, static_cast<const char*>(object) + offset, sizeof(value));
  return value;
}

// The object pointer as an integer; for a tagged pointer this is the whole encoded value.
uintptr_t word(id object) {
  return reinterpret_cast<uintptr_t>(object);
}

const objrt_class_rw* rwOf(Class cls) {
  // The data word carries bits outside OBJRT_CLASS_DATA_MASK; masking them off leaves the rw
  // record's address.
  return reinterpret_cast<const objrt_class_rw*>(cls->dataBits & OBJRT_CLASS_DATA_MASK);
}
const objrt_class_ro* roOf(Class cls) {
  return rwOf(cls)->ro;
}

// The class an object's class word names, read as the crash recorder reads it.
Class classInWord(id object) {
  // With the non-pointer bit set, the class sits in the bits under OBJRT_ISA_CLASS_MASK beside
  // other state. Without it, the word is the class pointer itself, as with constant strings.
  uintptr_t isa = fieldAt<uintptr_t>(object, 0);
  return reinterpret_cast<Class>((isa & OBJRT_ISA_NONPOINTER_BIT) ? (isa & OBJRT_ISA_CLASS_MASK)
                                                                  : isa);
}

std::string classNameInMemory(id object) {
  return roOf(classInWord(object))->name;
}

const objrt_ivar* ivarAt(const objrt_ivar_list* list, uint32_t index) {
  // Entries are stepped by the list's own entry size, not by sizeof(objrt_ivar), just as a reader
  // of raw memory must step them. Entry 0 starts at list->first.
  uint32_t entsize = list->entsizeAndFlags & OBJRT_IVAR_LIST_ENTSIZE_MASK;
  return reinterpret_cast<const objrt_ivar*>(reinterpret_cast<uintptr_t>(&list->first) +
                                             (uintptr_t)index * entsize);
}

TEST(ObjRTClasses, RootsMetaclassesAndSuperclassChainsHaveTheSharedShape) {
  for (const char* rootName : {"NSObject", "NSProxy"}) {
    SCOPED_TRACE(rootName);
    Class root = objc_getClass(rootName);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->superclass, nullptr);
    EXPECT_STREQ(roOf(root)->name, rootName);
    EXPECT_EQ(roOf(root)->flags, OBJRT_RO_ROOT);
    // The root's metaclass is flagged META and ROOT. It is its own class and has the root as its
    // superclass.
    Class meta = root->isa;
    EXPECT_EQ(roOf(meta)->flags, OBJRT_RO_META | OBJRT_RO_ROOT);
    EXPECT_EQ(meta->isa, meta);  // the root metaclass is its own class
    EXPECT_EQ(meta->superclass, root);
    EXPECT_STREQ(class_getName(meta), rootName);
    EXPECT_TRUE(class_isMetaClass(meta));
  }
  // The constant string class's chain runs __NSCFConstantString, __NSCFString, NSString, NSObject.
  // Each metaclass's superclass is the metaclass of the class's superclass.
  Class object = objc_getClass("NSObject");
  Class string = objc_getClass("__NSCFConstantString");
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(class_getSuperclass(string), objc_getClass("__NSCFString"));
  EXPECT_EQ(class_getSuperclass(class_getSuperclass(string)), objc_getClass("NSString"));
  EXPECT_EQ(class_getSuperclass(objc_getClass("NSString")), object);
  EXPECT_EQ(roOf(string)->flags, 0u);
  EXPECT_EQ(string->isa->isa, object->isa);  // a metaclass's class is the root metaclass
  EXPECT_EQ(string->isa->superclass, objc_getClass("__NSCFString")->isa);
  EXPECT_EQ(string->cacheBuckets, nullptr);
  EXPECT_EQ(objc_getClass("NoSuchClass"), nullptr);
  EXPECT_EQ(objrt_createClass("NSObject", nullptr, nullptr, 0), nullptr);  // the name is taken
}

TEST(ObjRTClasses, InstanceVariableListsGiveOffsetsTypesAndSizes) {
  Class exception = objc_getClass("NSException");
  const objrt_ivar_list* list = roOf(exception)->ivars;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->entsizeAndFlags & OBJRT_IVAR_LIST_ENTSIZE_MASK, sizeof(objrt_ivar));
  // NSException's four object ivars follow the 8-byte isa at 8, 16, 24 and 32. That gives
  // instanceStart 8 and instanceSize 8 + 4 * 8 = 40, and each entry has alignmentRaw 3 for its
  // 8-byte alignment.
  ASSERT_EQ(list->count, 4u);
  const char* names[] = {"name", "reason", "userInfo", "callStackReturnAddresses"};
  for (uint32_t i = 0; i < 4; i++) {
    const objrt_ivar* ivar = ivarAt(list, i);
    EXPECT_STREQ(ivar->name, names[i]);
    EXPECT_STREQ(ivar->type, "@");
    EXPECT_EQ(*ivar->offset, (int32_t)(8 + 8 * i));  // after the root's "isa"
    EXPECT_EQ(ivar->size, 8u);
    EXPECT_EQ(ivar->alignmentRaw, 3u);
  }
  EXPECT_EQ(roOf(exception)->instanceStart, 8u);
  EXPECT_EQ(roOf(exception)->instanceSize, 40u);

  // Mixed sizes and alignments, after a superclass's variables.
  const objrt_ivar_spec ivars[] = {{"flag", "c", 1, 1}, {"count", "q", 8, 8}, {"small", "s", 2, 2}};
  // Worked layout: own ivars start at the superclass's size, 40. "flag" takes 40, "count" needs
  // 8-byte alignment so 41 rounds up to 48, and "small" takes 56. It ends at 58, and the instance
  // size comes out as 64.
  Class mixed = objrt_createClass("ObjRTMixedIvars", objc_getClass("NSException"), ivars, 3);
  ASSERT_NE(mixed, nullptr);
  const objrt_ivar_list* own = roOf(mixed)->ivars;
  EXPECT_EQ(*ivarAt(own, 0)->offset, 40);
  EXPECT_EQ(*ivarAt(own, 1)->offset, 48);
  EXPECT_EQ(*ivarAt(own, 2)->offset, 56);
  EXPECT_EQ(class_getInstanceSize(mixed), 64u);
  // Lookup by name also searches superclasses: "reason" comes from NSException at 16.
  EXPECT_EQ(ivar_getOffset(class_getInstanceVariable(mixed, "reason")), 16);  // inherited
  EXPECT_EQ(class_getInstanceVariable(mixed, "missing"), nullptr);
}

// ---- Objects, reference counting, deallocation ------------------------------------------------

std::vector<std::string> g_deallocated;
// Records the dynamic class name, then sends dealloc to super starting above ObjRTCounted so the
// object is really freed. objrt_msgSendSuper takes the class whose superclass the search starts
// from.
void countingDealloc(id self, SEL sel) {
  g_deallocated.push_back(class_getName(object_getClass(self)));
  objrt_msgSendSuper(self, objc_getClass("ObjRTCounted"), sel);
}

TEST(ObjRTObjects, RetainAndReleaseCountInTheClassWordAndTheLastReleaseDeallocates) {
  Class counted = objrt_createClass("ObjRTCounted", objc_getClass("NSObject"), nullptr, 0);
  ASSERT_TRUE(class_addMethod(counted, sel_registerName("dealloc"),
                              reinterpret_cast<IMP>(&countingDealloc), "v16@0:8"));
  // The list is global, so it is emptied before counting this test's deallocations.
  g_deallocated.clear();
  id object = objrt_alloc(counted);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object_getClass(object), counted);
  EXPECT_EQ(classInWord(object), counted);
  EXPECT_TRUE(fieldAt<uintptr_t>(object, 0) & OBJRT_ISA_NONPOINTER_BIT);
  // Alloc starts the count at 1 and two retains bring it to 3. Only the third release reaches zero
  // and runs dealloc, exactly once.
  EXPECT_EQ(objrt_retainCount(object), 1u);
  EXPECT_EQ(objrt_retain(object), object);
  objrt_retain(object);
  EXPECT_EQ(objrt_retainCount(object), 3u);
  objrt_release(object);
  objrt_release(object);
  EXPECT_TRUE(g_deallocated.empty());
  objrt_release(object);
  EXPECT_EQ(g_deallocated, std::vector<std::string>{"ObjRTCounted"});

  // nil, tagged pointers and immortal objects ignore both.
  objrt_release(nullptr);
  // "abc" fits in a tagged pointer, so retain returns the same word and release changes nothing.
  id tagged = objrt_string_create("abc");
  EXPECT_EQ(objrt_retain(tagged), tagged);
  objrt_release(tagged);
  id constant = objrt_string_createWithForm("constant text", objrt_string_form::constant);
  // A constant string's class word is the plain class pointer, with no non-pointer bit. Its count
  // reads as UINTPTR_MAX, and after a release its text is still readable.
  EXPECT_EQ(fieldAt<uintptr_t>(constant, 0),
            word(objrt_classAsObject(objc_getClass("__NSCFConstantString"))));
  EXPECT_EQ(objrt_retainCount(constant), UINTPTR_MAX);
  objrt_release(constant);
  EXPECT_EQ(objrt_string_UTF8(constant), "constant text");
}

// The zombie monitor's use: one replacement of each root's "dealloc" sees every deallocation.
struct DeallocSeen {
  // Kept for identity only; it is never dereferenced after the original dealloc has run.
  id object;
  // Copied while the hook runs, since the class is read before the object is freed.
  std::string className;
  const char* root;
};
std::vector<DeallocSeen> g_seen;
// The replaced implementations, returned by method_setImplementation. The hooks chain to them, and
// the test puts them back afterwards.
IMP g_objectDealloc = nullptr;
IMP g_proxyDealloc = nullptr;
// Records the object, then calls the saved original; without that call the object would never be
// freed.
void objectDeallocHook(id self, SEL sel) {
  g_seen.push_back({self, class_getName(object_getClass(self)), "NSObject"});
  reinterpret_cast<void (*)(id, SEL)>(g_objectDealloc)(self, sel);
}
void proxyDeallocHook(id self, SEL sel) {
  g_seen.push_back({self, class_getName(object_getClass(self)), "NSProxy"});
  reinterpret_cast<void (*)(id, SEL)>(g_proxyDealloc)(self, sel);
}

TEST(ObjRTObjects, ReplacingEachRootsDeallocHooksEveryDeallocationOfItsObjects) {
  SEL dealloc = sel_registerName("dealloc");
  Method objectMethod = class_getInstanceMethod(objc_getClass("NSObject"), dealloc);
  Method proxyMethod = class_getInstanceMethod(objc_getClass("NSProxy"), dealloc);
  ASSERT_NE(objectMethod, nullptr);
  ASSERT_NE(proxyMethod, nullptr);
  EXPECT_EQ(method_getName(objectMethod), dealloc);
  g_objectDealloc =
      method_setImplementation(objectMethod, reinterpret_cast<IMP>(&objectDeallocHook));
  g_proxyDealloc = method_setImplementation(proxyMethod, reinterpret_cast<IMP>(&proxyDeallocHook));
  EXPECT_EQ(method_getImplementation(objectMethod), reinterpret_cast<IMP>(&objectDeallocHook));
  g_seen.clear();

  Class proxyClass = objrt_createClass("ObjRTProxy", objc_getClass("NSProxy"), nullptr, 0);
  id proxy = objrt_alloc(proxyClass);
  // The element's count goes from 1 at creation to 2 once the array retains it. After the release
  // below, only the array holds it.
  id element = objrt_string_createWithForm("element", objrt_string_form::inlineLengthByte);
  id array = objrt_array_create(&element, 1);
  objrt_release(element);  // the array holds it now
  id exception = objrt_exception_create(nullptr, nullptr, nullptr);
  id plain = objrt_alloc(objc_getClass("NSObject"));
  objrt_release(proxy);
  objrt_release(array);  // through __NSArrayI's dealloc, then its superclasses', to the root's
  objrt_release(exception);
  objrt_release(plain);

  // Restored before the ASSERT, so a failing check, which returns early, cannot leave the hooks
  // installed for later tests.
  method_setImplementation(objectMethod, g_objectDealloc);
  method_setImplementation(proxyMethod, g_proxyDealloc);
  // Each deallocation reaches its root's dealloc once, even the array's, whose own dealloc chains
  // through its superclasses. That gives five entries: the proxy, then the element freed inside
  // the array's dealloc, the array, the exception and the plain object.
  ASSERT_EQ(g_seen.size(), 5u);
  EXPECT_EQ(g_seen[0].object, proxy);
  EXPECT_EQ(g_seen[0].className, "ObjRTProxy");
  EXPECT_STREQ(g_seen[0].root, "NSProxy");
  EXPECT_EQ(g_seen[1].className, "__NSCFString");  // released by the array's dealloc
  EXPECT_EQ(g_seen[1].object, element);
  EXPECT_EQ(g_seen[2].className, "__NSArrayI");
  EXPECT_EQ(g_seen[3].className, "NSException");
  EXPECT_EQ(g_seen[4].className, "NSObject");
  for (size_t i = 1; i < 5; i++) EXPECT_STREQ(g_seen[i].root, "NSObject");
}

// ---- Messages -----------------------------------------------------------------------------------

long addTo(id self, SEL, long a, long b) {
  // Adds the instance size so each result also shows the receiver: a class with no ivars of its
  // own has size 8 (only isa).
  return a + b + (long)class_getInstanceSize(object_getClass(self));
}
long addToSub(id self, SEL sel, long a, long b) {
  // The super send finds ObjRTAdder's addTo, giving 2 + 3 + 8 = 13, and this adds 1000 for 1013.
  return 1000 + objrt_msgSendSuper<long>(self, objc_getClass("ObjRTSubAdder"), sel, a, b);
}

TEST(ObjRTMessages, SendFindsTheClosestImplementationAndSuperGoesOnFromTheSuperclass) {
  Class adder = objrt_createClass("ObjRTAdder", objc_getClass("NSObject"), nullptr, 0);
  Class sub = objrt_createClass("ObjRTSubAdder", adder, nullptr, 0);
  SEL add = sel_registerName("add:to:");
  EXPECT_EQ(sel_registerName("add:to:"), add);
  EXPECT_STREQ(sel_getName(add), "add:to:");
  ASSERT_TRUE(class_addMethod(adder, add, reinterpret_cast<IMP>(&addTo), "q32@0:8q16q24"));
  // A second add of the same selector to the same class fails and keeps the first implementation.
  EXPECT_FALSE(class_addMethod(adder, add, reinterpret_cast<IMP>(&addTo), "q32@0:8q16q24"));
  id object = objrt_alloc(sub);
  // ObjRTSubAdder has no add:to: yet, so the search reaches ObjRTAdder: 2 + 3 + 8 = 13.
  EXPECT_EQ(objrt_msgSend<long>(object, add, 2L, 3L), 13);  // inherited
  // Once the subclass has its own implementation, the closer one wins on the next send to the same
  // object.
  ASSERT_TRUE(class_addMethod(sub, add, reinterpret_cast<IMP>(&addToSub), "q32@0:8q16q24"));
  EXPECT_EQ(objrt_msgSend<long>(object, add, 2L, 3L), 1013);
  EXPECT_EQ(objrt_msgSend<long>(nullptr, add, 2L, 3L), 0);  // a message to nil
  // Class methods fall back to the root's instance methods through the root metaclass.
  EXPECT_EQ(class_getClassMethod(sub, sel_registerName("retain")),
            class_getInstanceMethod(objc_getClass("NSObject"), sel_registerName("retain")));

  // An unknown selector raises NSInvalidArgumentException, which objrt_try catches and returns.
  // The reason ends with the receiver's address, so only its prefix is compared, using rfind at
  // position 0.
  id raised = objrt_try([&] { objrt_msgSend(object, sel_registerName("noSuchMessage")); });
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(objrt_string_UTF8(objrt_exception_name(raised)), "NSInvalidArgumentException");
  EXPECT_EQ(
      objrt_string_UTF8(objrt_exception_reason(raised))
          .rfind("-[ObjRTSubAdder noSuchMessage]: unrecognized selector sent to instance 0x", 0),
      0u);
  // The exception objrt_try returns is released by the caller.
  objrt_release(raised);
  objrt_release(object);
}

// ---- Strings ------------------------------------------------------------------------------------

TEST(ObjRTStrings, TaggedStringsUseBytesThenSixThenFiveBitTableIndexes) {
  id abc = objrt_string_create("abc");
  // Word layout as built here: bit 0 marks a tagged pointer, the tag starts at bit 1, the length
  // sits in bits 4 to 7 and the payload starts at bit 8. In the byte form the first character is
  // lowest, so 'a' (0x61) fills bits 8 to 15.
  EXPECT_EQ(word(abc), (0x636261ull << 8) | (3 << 4) | (OBJRT_TAG_STRING << 1) | 1);
  EXPECT_EQ(class_getName(object_getClass(abc)), std::string("NSTaggedPointerString"));
  // The empty string is only the marker bit and the tag, with length 0 and no payload.
  EXPECT_EQ(word(objrt_string_create("")), (uintptr_t)((OBJRT_TAG_STRING << 1) | 1));

  // "eta" are indexes 0, 1, 2 of the table; first character in the highest bits.
  const char* table = OBJRT_TAGGED_STRING_TABLE;
  auto indexOf = [&](char c) { return (uint64_t)(strchr(table, c) - table); };
  std::string nine = "etaoinETA";
  uint64_t payload = 0;
  // Each character shifts the payload left, so the first ends up highest. Nine 6-bit indexes use
  // 54 bits, and eleven 5-bit ones below use 55, both within the 56 bits above bit 8.
  for (char c : nine) payload = (payload << 6) | indexOf(c);
  id tagged9 = objrt_string_create(nine.c_str());
  EXPECT_EQ(word(tagged9) >> 8, payload);
  EXPECT_EQ((word(tagged9) >> 4) & 0xF, 9u);
  std::string eleven = "hdlucmfywgp";
  payload = 0;
  for (char c : eleven) payload = (payload << 5) | indexOf(c);
  id tagged11 = objrt_string_create(eleven.c_str());
  EXPECT_EQ(word(tagged11) >> 8, payload);
  EXPECT_EQ(objrt_string_UTF8(tagged9), nine);
  EXPECT_EQ(objrt_string_UTF8(tagged11), eleven);

  // Too long, or a character the table (or its first half) lacks: stored instead.
  for (const char* text : {"abcdefghijkl", "abc-defgh", "etaoinsrhdZ", "\xc3\xa9"}) {
    SCOPED_TRACE(text);
    id string = objrt_string_create(text);
    EXPECT_FALSE(objrt_isTaggedPointer(string));
    EXPECT_EQ(objrt_string_UTF8(string), text);
    objrt_release(string);
  }
}

// One stored form and encoding with the layout it must produce.
struct StringFormCase {
  objrt_string_form form;
  bool utf16;
  uint8_t flags;        // the flags byte expected
  size_t lengthOffset;  // where the length is (in the object, or in the buffer for a length byte)
  bool outOfLine;
};

TEST(ObjRTStrings, EveryStoredFormPutsLengthAndCharactersWhereItsFlagsSay) {
  const char* text = "A stored string of text";
  size_t length = strlen(text);
  const StringFormCase cases[] = {
      {objrt_string_form::inlineExplicitLength, false, 0x08, 16, false},
      {objrt_string_form::inlineExplicitLength, true, 0x10, 16, false},
      {objrt_string_form::inlineLengthByte, false, 0x0C, 16, false},
      {objrt_string_form::outOfLineExplicitLength, false, 0x48, 24, true},
      {objrt_string_form::outOfLineExplicitLength, true, 0x50, 24, true},
      {objrt_string_form::outOfLineLengthByte, false, 0x4C, 0, true},
      {objrt_string_form::constant, false, 0x28, 24, true},
      {objrt_string_form::constant, true, 0x30, 24, true},
  };
  for (const StringFormCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (int)c.form << (c.utf16 ? " UTF-16" : " 8-bit"));
    id string = objrt_string_createWithForm(text, c.form, c.utf16);
    ASSERT_NE(string, nullptr);
    std::string expectedClass =
        c.form == objrt_string_form::constant ? "__NSCFConstantString" : "__NSCFString";
    EXPECT_EQ(classNameInMemory(string), expectedClass);
    uint64_t info = reinterpret_cast<objrt_base*>(string)->info;
    uint8_t flags = OBJRT_INFO_FLAGS(info);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(c.outOfLine, (flags & OBJRT_STRING_OUT_OF_LINE_MASK) != 0);
    const char* contents;
    size_t storedLength;
    // Whether a length byte precedes the characters is read from the flags themselves, the same
    // way for inline and out-of-line forms.
    bool lengthByte = (flags & OBJRT_STRING_LENGTH_BYTE_TEST) == OBJRT_STRING_HAS_LENGTH_BYTE;
    // Out-of-line forms point to a separate buffer. With a length byte, the length is the buffer's
    // first byte and the characters follow it; otherwise the length is the object's field at +24.
    if (c.outOfLine) {
      contents =
          static_cast<const char*>(reinterpret_cast<objrt_string_outofline*>(string)->buffer);
      storedLength = lengthByte
                         ? (uint8_t)contents[0]
                         : (size_t) reinterpret_cast<objrt_string_outofline*>(string)->length;
      if (lengthByte) contents++;
    } else if (lengthByte) {
      storedLength = fieldAt<uint8_t>(string, 16);
      contents = reinterpret_cast<const char*>(string) + 17;
    } else {
      // The inline explicit-length form keeps its length at +16 and its characters at +20.
      storedLength = reinterpret_cast<objrt_string_inline*>(string)->length;
      contents = reinterpret_cast<const char*>(string) + 20;
    }
    EXPECT_EQ(storedLength, length);
    if (c.utf16) {
      // UTF-16 forms use two bytes per character, so length * 2 bytes are copied; the first and
      // last units are checked.
      std::vector<uint16_t> units(length);
      memcpy(units.data(), contents, length * 2);
      EXPECT_EQ(units[0], 'A');
      EXPECT_EQ(units[length - 1], 't');
    } else {
      EXPECT_EQ(std::string(contents, storedLength), text);
    }
    EXPECT_EQ(objrt_string_UTF8(string), text);
    EXPECT_EQ(objrt_string_length(string), length);
    objrt_release(string);
  }
  // Forms that cannot hold the text.
  EXPECT_EQ(objrt_string_createWithForm(std::string(256, 'x').c_str(),
                                        objrt_string_form::inlineLengthByte),
            nullptr);
  EXPECT_EQ(objrt_string_createWithForm("x", objrt_string_form::inlineLengthByte, true), nullptr);
  EXPECT_EQ(objrt_string_createWithForm("\xc3\xa9", objrt_string_form::inlineExplicitLength),
            nullptr);                                   // 8-bit strings hold ASCII
  EXPECT_EQ(objrt_string_create("\xc3\x28"), nullptr);  // not UTF-8
}

TEST(ObjRTStrings, UTF16StringsHoldSurrogatePairsAndMalformedOnesCanBeBuilt) {
  id string = objrt_string_create("caf\xc3\xa9 \xf0\x9f\x8e\xac");
  ASSERT_FALSE(objrt_isTaggedPointer(string));
  EXPECT_EQ(OBJRT_INFO_FLAGS(reinterpret_cast<objrt_base*>(string)->info) & OBJRT_STRING_UNICODE,
            OBJRT_STRING_UNICODE);
  // Index 4 is the space after "café", so the surrogate pair fills units 5 and 6, at 20 + 2 * 5
  // and 20 + 2 * 6.
  EXPECT_EQ(objrt_string_length(string), 7u);  // the clapper is two UTF-16 units
  EXPECT_EQ(fieldAt<uint16_t>(string, 20 + 2 * 5), 0xD83C);
  EXPECT_EQ(fieldAt<uint16_t>(string, 20 + 2 * 6), 0xDFAC);
  EXPECT_EQ(objrt_string_UTF8(string), "caf\xc3\xa9 \xf0\x9f\x8e\xac");
  objrt_release(string);

  const uint16_t loneLow[] = {'a', 0xDC00, 'b'};
  // Units given directly are stored as they are: the lone low surrogate is kept, not replaced or
  // rejected.
  id malformed = objrt_string_createUTF16(loneLow, 3, objrt_string_form::outOfLineExplicitLength);
  auto* fields = reinterpret_cast<objrt_string_outofline*>(malformed);
  EXPECT_EQ(fields->length, 3);
  EXPECT_EQ(static_cast<const uint16_t*>(fields->buffer)[1], 0xDC00);
  objrt_release(malformed);
}

// ---- Numbers and dates --------------------------------------------------------------------------

TEST(ObjRTNumbers, IntegersThatFitAreTaggedAndEveryTypeIsStoredInItsOwnWidth) {
  id small = objrt_number_withInt64(-5);
  EXPECT_TRUE(objrt_isTaggedPointer(small));
  EXPECT_EQ(objrt_taggedPointerTag(small), (unsigned)OBJRT_TAG_NUMBER);
  // The payload sits above bit 8 and is read back with an arithmetic shift, so -5 keeps its sign.
  // 1 << 60 needs more bits than that and is stored as an object.
  EXPECT_EQ((int64_t)word(small) >> 8, -5);
  EXPECT_EQ(CFNumberGetType(small), OBJRT_NUMBER_SINT64);
  EXPECT_EQ(class_getName(object_getClass(small)), std::string("__NSCFNumber"));
  int64_t big = (int64_t)1 << 60;
  id stored = objrt_number_withInt64(big);
  EXPECT_FALSE(objrt_isTaggedPointer(stored));
  EXPECT_EQ(objrt_number_int64Value(stored), big);
  objrt_release(stored);

  struct Case {
    int type;
    int64_t integer;
    double real;
  };
  const Case cases[] = {
      {OBJRT_NUMBER_SINT8, -7, 0},      {OBJRT_NUMBER_SINT16, -300, 0},
      {OBJRT_NUMBER_SINT32, -70000, 0}, {OBJRT_NUMBER_SINT64, -(1ll << 40), 0},
      {OBJRT_NUMBER_FLOAT32, 0, 1.5},   {OBJRT_NUMBER_FLOAT64, 0, -2.25},
      {OBJRT_NUMBER_CHAR, 65, 0},       {OBJRT_NUMBER_SHORT, 12345, 0},
      {OBJRT_NUMBER_INT, 7, 0},         {OBJRT_NUMBER_LONG, 1ll << 50, 0},
      {OBJRT_NUMBER_LONG_LONG, -1, 0},  {OBJRT_NUMBER_FLOAT, 0, 0.5},
      {OBJRT_NUMBER_DOUBLE, 0, 1e300},  {OBJRT_NUMBER_INDEX, 99, 0},
      {OBJRT_NUMBER_INTEGER, -99, 0},   {OBJRT_NUMBER_CGFLOAT, 0, 3.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A case counts as floating only when its integer is 0 and its real is nonzero.
    bool isFloat = c.integer == 0 && c.real != 0;
    objrt_number input = {};
    if (c.type == OBJRT_NUMBER_FLOAT32 || c.type == OBJRT_NUMBER_FLOAT) {
      input.value.f32 = (float)c.real;
    } else if (isFloat) {
      input.value.f64 = c.real;
    } else {
      input.value.s64 = c.integer;  // little-endian: the low bytes are the narrow value
    }
    id number = objrt_number_createStored(c.type, &input.value);
    ASSERT_NE(number, nullptr);
    auto* fields = reinterpret_cast<objrt_number*>(number);
    EXPECT_EQ(classNameInMemory(number), "__NSCFNumber");
    EXPECT_EQ(OBJRT_INFO_FLAGS(fields->base.info), c.type);
    EXPECT_EQ(CFNumberGetType(number), c.type);
    EXPECT_EQ(CFNumberIsFloatType(number), isFloat);
    if (isFloat) {
      EXPECT_EQ(objrt_number_doubleValue(number), c.real);
    } else {
      EXPECT_EQ(objrt_number_int64Value(number), c.integer);
    }
    // The width of the type, at +16: nothing beyond it is written.
    EXPECT_EQ(fieldAt<uint64_t>(number, 24), 0u);
    objrt_release(number);
  }
  // Passes a pointer to the int64 -300 as SINT16: only its two low bytes are read, and -300
  // appears at +16.
  id narrow = objrt_number_createStored(OBJRT_NUMBER_SINT16, &cases[1].integer);
  EXPECT_EQ(fieldAt<int16_t>(narrow, 16), -300);
  objrt_release(narrow);
  // Types 0 and 17 are rejected with nullptr.
  EXPECT_EQ(objrt_number_create(0, &big), nullptr);
  EXPECT_EQ(objrt_number_create(17, &big), nullptr);
}

TEST(ObjRTDates, WholeValuesAreTaggedAndOthersStoredAfterTheClassWord) {
  id tagged = objrt_date_create(1000.0);
  EXPECT_TRUE(objrt_isTaggedPointer(tagged));
  EXPECT_EQ(objrt_taggedPointerTag(tagged), (unsigned)OBJRT_TAG_DATE);
  // A tagged date is the double's bits with the low four bits used by the tag. 1000.0 reads back
  // whole, while 1000.123456789 is stored as an object instead.
  uint64_t bits = word(tagged) & ~0xFull;
  double seconds;
  memcpy(&seconds, &bits, sizeof(seconds));
  EXPECT_EQ(seconds, 1000.0);
  EXPECT_EQ(objrt_date_seconds(tagged), 1000.0);

  double precise = 1000.123456789;
  id stored = objrt_date_create(precise);
  EXPECT_FALSE(objrt_isTaggedPointer(stored));
  EXPECT_EQ(classNameInMemory(stored), "__NSDate");
  EXPECT_EQ(reinterpret_cast<objrt_date*>(stored)->seconds, precise);
  EXPECT_EQ(objrt_date_seconds(stored), precise);
  objrt_release(stored);
  // createStored always makes an object, even for a value that could be tagged.
  id forced = objrt_date_createStored(1000.0);
  EXPECT_FALSE(objrt_isTaggedPointer(forced));
  objrt_release(forced);
}

// ---- Arrays, URLs, blocks -----------------------------------------------------------------------

TEST(ObjRTArrays, EachFormKeepsItsCountAndElementsAtTheSharedOffsets) {
  id elements[3] = {objrt_string_createWithForm("one", objrt_string_form::inlineExplicitLength),
                    objrt_number_withInt64(2), objrt_date_createStored(3.5)};
  // Every empty request returns the same __NSArray0 object.
  id empty = objrt_array_create(nullptr, 0);
  EXPECT_EQ(classNameInMemory(empty), "__NSArray0");
  EXPECT_EQ(reinterpret_cast<objrt_array*>(empty)->count, 0u);
  EXPECT_EQ(objrt_array_create(nullptr, 0), empty);  // the one empty array

  id immutable = objrt_array_create(elements, 3);
  EXPECT_EQ(classNameInMemory(immutable), "__NSArrayI");
  EXPECT_EQ(reinterpret_cast<objrt_array*>(immutable)->count, 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(fieldAt<id>(immutable, 16 + 8 * i), elements[i]);
  // The array retains each element, taking "one" from 1 to 2. The mutable array retains it again,
  // to 3.
  EXPECT_EQ(objrt_retainCount(elements[0]), 2u);

  id mutableArray = objrt_array_createMutable();
  for (id element : elements) objrt_array_addObject(mutableArray, element);
  EXPECT_EQ(classNameInMemory(mutableArray), "__NSArrayM");
  EXPECT_EQ(reinterpret_cast<objrt_array*>(mutableArray)->count, 3u);
  EXPECT_EQ(objrt_array_objectAtIndex(mutableArray, 2), elements[2]);

  struct CFCase {
    objrt_cfarray_storage storage;
    uint8_t flags;
  };
  // The flags byte records each storage kind. Inline forms put the elements after the header,
  // which is larger when callbacks are kept. The deque form puts them in a separate store after an
  // objrt_cfarray_store header, starting at leftIndex 0.
  for (CFCase c : {CFCase{objrt_cfarray_storage::inlined, 0x0},
                   CFCase{objrt_cfarray_storage::inlinedWithCallbacks, 0x0C},
                   CFCase{objrt_cfarray_storage::deque, 0x2}}) {
    SCOPED_TRACE(c.flags);
    id array = objrt_cfarray_create(elements, 3, c.storage);
    auto* fields = reinterpret_cast<objrt_cfarray*>(array);
    EXPECT_EQ(classNameInMemory(array), "__NSCFArray");
    EXPECT_EQ(OBJRT_INFO_FLAGS(fields->base.info), c.flags);
    EXPECT_EQ(fields->count, 3);
    const char* first;
    if (c.storage == objrt_cfarray_storage::deque) {
      first = static_cast<const char*>(fields->store) + sizeof(objrt_cfarray_store);
      EXPECT_EQ(static_cast<objrt_cfarray_store*>(fields->store)->leftIndex, 0u);
    } else {
      first =
          reinterpret_cast<const char*>(array) +
          (c.flags == 0x0C ? OBJRT_CFARRAY_HEADER_SIZE_WITH_CALLBACKS : OBJRT_CFARRAY_HEADER_SIZE);
    }
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(fieldAt<id>(first, 8 * i), elements[i]);
    EXPECT_EQ(objrt_array_count(array), 3u);
    EXPECT_EQ(objrt_array_objectAtIndex(array, 1), elements[1]);
    // An index past the end returns nullptr rather than raising.
    EXPECT_EQ(objrt_array_objectAtIndex(array, 3), nullptr);
    // Each CF array retains the elements when created and releases them here, so the count returns
    // to 3 after every pass.
    objrt_release(array);
  }
  EXPECT_EQ(objrt_retainCount(elements[0]), 3u);  // the two arrays left
  objrt_release(immutable);
  objrt_release(mutableArray);
  // Both arrays are gone and the count is back to 1, so the final loop frees the elements.
  EXPECT_EQ(objrt_retainCount(elements[0]), 1u);
  for (id element : elements) objrt_release(element);
}

TEST(ObjRTURLs, TheTextIsAStringObjectAtPlus24) {
  id url = objrt_url_createWithText("https://example.com/player/quave.tar.gz");
  EXPECT_EQ(classNameInMemory(url), "NSURL");
  // The field is a const void* and is cast back to id to compare it with the accessor's result.
  id string = static_cast<id>(const_cast<void*>(reinterpret_cast<objrt_url*>(url)->string));
  EXPECT_EQ(string, objrt_url_string(url));
  EXPECT_TRUE(objrt_isString(string));
  EXPECT_EQ(objrt_string_UTF8(string), "https://example.com/player/quave.tar.gz");
  objrt_release(url);
}

int g_invoked = 0;
void invokeBlock(void*, ...) {
  g_invoked++;
}

TEST(ObjRTBlocks, BlockClassesDescendFromNSBlockUnderTheRootAndCopyToTheHeap) {
  for (const char* name : {"__NSGlobalBlock__", "__NSStackBlock__", "__NSMallocBlock__"}) {
    Class cls = objc_getClass(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_STREQ(class_getName(class_getSuperclass(cls)), "NSBlock");
    EXPECT_EQ(class_getSuperclass(class_getSuperclass(cls)), objc_getClass("NSObject"));
  }
  // No flags, and the size of the block itself.
  static const objrt_block_descriptor descriptor = {0, sizeof(objrt_block)};
  static objrt_block global;
  id globalBlock = objrt_block_initGlobal(&global, &invokeBlock, &descriptor);
  EXPECT_EQ(classNameInMemory(globalBlock), "__NSGlobalBlock__");
  // Copying a global block returns it unchanged. Copying a stack block makes a new
  // __NSMallocBlock__ with the same invoke and descriptor.
  EXPECT_EQ(objrt_block_copy(globalBlock), globalBlock);
  objrt_block onStack;
  id stackBlock = objrt_block_initStack(&onStack, &invokeBlock, &descriptor);
  EXPECT_EQ(classNameInMemory(stackBlock), "__NSStackBlock__");
  id heapBlock = objrt_block_copy(stackBlock);
  EXPECT_EQ(classNameInMemory(heapBlock), "__NSMallocBlock__");
  EXPECT_EQ(reinterpret_cast<objrt_block*>(heapBlock)->invoke, &invokeBlock);
  EXPECT_EQ(reinterpret_cast<objrt_block*>(heapBlock)->descriptor, &descriptor);
  g_invoked = 0;
  objrt_block_invoke(heapBlock);
  objrt_block_invoke(globalBlock);
  EXPECT_EQ(g_invoked, 2);
  // Only the heap copy is released; the global and stack blocks own no heap memory.
  objrt_release(heapBlock);
}

// ---- Exceptions ---------------------------------------------------------------------------------

extern "C" __attribute__((noinline)) void objrt_test_raiser() {
  // noinline keeps this function as a frame of its own, whose address range the test searches
  // among the return addresses.
  objrt_raise("ObjRTTestException", "raised by the test");
}

TEST(ObjRTExceptions, ARaiseIsAThrowNamedNSExceptionThatCatchAllAndTryBothCatch) {
  bool caught = false;
  try {
    objrt_test_raiser();
  } catch (...) {
    caught = true;
    // A raise is a C++ throw whose type_info is named "NSException", so catch (...) catches it and
    // the ABI reports that type.
    std::type_info* type = abi::__cxa_current_exception_type();
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->name(), "NSException");
    id exception = objrt_exception_current();
    ASSERT_TRUE(objrt_isException(exception));
    EXPECT_EQ(objrt_string_UTF8(objrt_exception_name(exception)), "ObjRTTestException");
    EXPECT_EQ(objrt_string_UTF8(objrt_exception_reason(exception)), "raised by the test");
  }
  EXPECT_TRUE(caught);

  // A C++ exception is none of the runtime's business: objrt_try lets it go on.
  EXPECT_THROW(objrt_try([] { throw std::runtime_error("plain"); }), std::runtime_error);
  try {
    throw 5;
  } catch (...) {
    // Inside a catch of a non-NSException, objrt_exception_current returns nullptr.
    EXPECT_EQ(objrt_exception_current(), nullptr);
  }

  id exception = objrt_try(&objrt_test_raiser);
  ASSERT_NE(exception, nullptr);
  // The return addresses of the raise: the first is in the function that raised.
  id addresses = objrt_exception_callStackReturnAddresses(exception);
  ASSERT_GT(objrt_array_count(addresses), 2u);
  // The runtime's own frames come first (how many depends on what the compiler inlined), then
  // the function that raised.
  auto raiser = reinterpret_cast<uintptr_t>(&objrt_test_raiser);
  bool raiserListed = false;
  // Entry 0 is skipped. A return address inside objrt_test_raiser lies just past its start, so
  // entries 1 to 3 are checked against a 64-byte window after the function's address.
  for (size_t i = 1; i < 4 && i < objrt_array_count(addresses); i++) {
    auto address = (uintptr_t)objrt_number_int64Value(objrt_array_objectAtIndex(addresses, i));
    raiserListed = raiserListed || (address > raiser && address < raiser + 64);
  }
  EXPECT_TRUE(raiserListed);
  EXPECT_EQ(objrt_retainCount(exception), 1u);  // the thrown value's reference is gone

  // Raised again, it keeps the trace of its first raise.
  id again = objrt_try([&] { objrt_exception_raise(objrt_retain(exception)); });
  EXPECT_EQ(again, exception);
  EXPECT_EQ(objrt_exception_callStackReturnAddresses(again), addresses);
  objrt_release(again);
  objrt_release(exception);
}

}  // namespace
