// The introspection read against real objects of the object runtime (platform/objrt): each class
// family in each form the runtime builds, made through the runtime's own constructors and read back
// from raw memory. The two sides are written apart; this is where they must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRObjC.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

namespace {

// What one read-back expects of an object; members left empty are not checked.
struct Expected {
  // The default type makes a case an ordinary object; for any other type (block or class) the loop
  // compares only the type and the class name and then moves on, so the remaining members matter
  // only for objects.
  FRObjCType type = FRObjCTypeObject;
  const char* className = nullptr;
  FRObjCClassType kind = FRObjCClassTypeUnknown;
  bool checkText = false;
  std::string text;
  // -1 asks text() to use the byte count of the UTF-8 text; a non-ASCII case passes its count in
  // UTF-16 units instead, e.g. "café €" is 9 bytes but 6 units, and a surrogate pair counts 2.
  int64_t stringLength = -1;  // in the string's own characters
  bool checkNumber = false;
  bool isFloat = false;
  double number = 0;
  bool checkDate = false;
  double seconds = 0;
  // Compared by pointer value with what the introspection reads, so a case must hold the very
  // objects its array was built from.
  std::vector<id> elements;  // an array's, in order
  // False for the mutable array: its count is still checked, but reading its contents is expected
  // to answer 0 elements.
  bool elementsReadable = true;
};

// The factory runs inside the loop, so each object is built just before it is checked and released
// right after.
struct Case {
  const char* what;
  std::function<id()> make;
  Expected expected;
};

// Without a length, "abc" expects 3; the default is right only when every character is one byte.
Expected text(const char* className, const std::string& value, int64_t length = -1) {
  Expected e;
  e.className = className;
  e.kind = FRObjCClassTypeString;
  e.checkText = true;
  e.text = value;
  e.stringLength = length >= 0 ? length : int64_t(value.size());
  return e;
}

Expected number(const char* className, bool isFloat, double value) {
  Expected e;
  e.className = className;
  e.kind = FRObjCClassTypeNumber;
  e.checkNumber = true;
  e.isFloat = isFloat;
  e.number = value;
  return e;
}

Expected date(const char* className, double seconds) {
  Expected e;
  e.className = className;
  e.kind = FRObjCClassTypeDate;
  e.checkDate = true;
  e.seconds = seconds;
  return e;
}

Expected array(const char* className, std::vector<id> elements, bool readable = true) {
  Expected e;
  e.className = className;
  e.kind = FRObjCClassTypeArray;
  e.elements = std::move(elements);
  e.elementsReadable = readable;
  return e;
}

// Sets no checks and leaves the kind Unknown, so a case of type object that needs a kind must set
// it itself, as the URL case does.
Expected plain(FRObjCType type, const char* className) {
  Expected e;
  e.type = type;
  e.className = className;
  return e;
}

// The value is copied to a local and its address is handed over, so T fixes how many bytes the
// constructor is given; each case pairs a type code with a C type of the same width, e.g. int16_t
// with OBJRT_NUMBER_SHORT.
template <typename T>
id stored(int type, T value) {
  return objrt_number_createStored(type, &value);
}

// size() counts UTF-16 units, so a character outside the basic plane contributes two.
id utf16(std::u16string value, objrt_string_form form) {
  return objrt_string_createUTF16(reinterpret_cast<const uint16_t*>(value.data()), value.size(),
                                  form);
}

// Serves only as the invoke address stored in the blocks; the tests read a block's class and never
// call it.
void blockBody(void*, ...) {}
const objrt_block_descriptor kBlockDescriptor = {0, sizeof(objrt_block)};

// The 512-byte buffer holds the longest text here (300 characters); the answer must equal strlen,
// i.e. the bytes written before the terminator.
std::string copied(id string) {
  char buffer[512];
  int length = frobjc_copyStringContents(string, buffer, sizeof(buffer));
  EXPECT_EQ(size_t(length), strlen(buffer));
  return buffer;
}

TEST(FRObjCRuntime, ReadsBackEveryFamilyTheRuntimeBuilds) {
  using F = objrt_string_form;
  // Static so the block storage outlives the lambdas that initialise it; stackBlock is initialised
  // again for the heap-block case, which copies it.
  static objrt_block globalBlock, stackBlock;
  // Built once outside the cases because the array cases expect these exact pointers back; they
  // are released only after the loop.
  id e1 = objrt_string_create("one");
  id e2 = objrt_number_withInt64(2);
  id e3 = objrt_string_createWithForm("three, stored", F::inlineExplicitLength);
  const id elements[] = {e1, e2, e3};
  const std::string longText(300, 'x');
  const std::vector<Case> cases = {
      // Strings, every stored form and the tagged encodings.
      {"tagged, bytes", [] { return objrt_string_createWithForm("abc", F::tagged); },
       text("NSString", "abc")},
      {"tagged, 7 bytes", [] { return objrt_string_createWithForm("Quave 7", F::tagged); },
       text("NSString", "Quave 7")},
      {"tagged, 6-bit", [] { return objrt_string_createWithForm("playlist", F::tagged); },
       text("NSString", "playlist")},
      {"tagged, 6-bit, 9", [] { return objrt_string_createWithForm("Track.mp4", F::tagged); },
       text("NSString", "Track.mp4")},
      {"tagged, 5-bit", [] { return objrt_string_createWithForm("chaptering", F::tagged); },
       text("NSString", "chaptering")},
      {"tagged, 5-bit, 11", [] { return objrt_string_createWithForm("localfilest", F::tagged); },
       text("NSString", "localfilest")},
      {"plain constructor, long", [&] { return objrt_string_create(longText.c_str()); },
       text("__NSCFString", longText)},
      {"inline, explicit length",
       [] { return objrt_string_createWithForm("QuaveZombieException", F::inlineExplicitLength); },
       text("__NSCFString", "QuaveZombieException")},
      {"inline, length byte",
       [] { return objrt_string_createWithForm("length byte first", F::inlineLengthByte); },
       text("__NSCFString", "length byte first")},
      {"out of line, explicit length",
       [] { return objrt_string_createWithForm("kept elsewhere", F::outOfLineExplicitLength); },
       text("__NSCFString", "kept elsewhere")},
      {"out of line, length byte",
       [] { return objrt_string_createWithForm("length in the buffer", F::outOfLineLengthByte); },
       text("__NSCFString", "length in the buffer")},
      {"constant", [] { return objrt_string_createWithForm("a constant", F::constant); },
       text("__NSCFConstantString", "a constant")},
      {"empty, inline", [] { return objrt_string_createWithForm("", F::inlineExplicitLength); },
       text("__NSCFString", "")},
      {"UTF-16 inline", [] { return utf16(u"caf\u00e9 \u20ac", F::inlineExplicitLength); },
       text("__NSCFString", "caf\xc3\xa9 \xe2\x82\xac", 6)},
      {"UTF-16 out of line, surrogate pair",
       [] { return utf16(u"note \U0001F3B5", F::outOfLineExplicitLength); },
       text("__NSCFString", "note \xf0\x9f\x8e\xb5", 7)},
      {"plain constructor, not ASCII", [] { return objrt_string_create("\xc3\xa9t\xc3\xa9"); },
       text("__NSCFString", "\xc3\xa9t\xc3\xa9", 3)},
      // Arrays of each subkind.
      {"empty array", [] { return objrt_array_create(nullptr, 0); }, array("__NSArray0", {})},
      {"immutable array", [&] { return objrt_array_create(elements, 3); },
       array("__NSArrayI", {e1, e2, e3})},
      {"mutable array",
       [&] {
         // Filled by appending one element at a time; the expectation then holds a count of 3 but
         // zero readable elements.
         id a = objrt_array_createMutable();
         for (id e : elements) objrt_array_addObject(a, e);
         return a;
       },
       array("__NSArrayM", {e1, e2, e3}, false)},
      {"bridged array, inline",
       [&] { return objrt_cfarray_create(elements, 3, objrt_cfarray_storage::inlined); },
       array("__NSCFArray", {e1, e2, e3})},
      {"bridged array, inline with callbacks",
       [&] {
         return objrt_cfarray_create(elements, 3, objrt_cfarray_storage::inlinedWithCallbacks);
       },
       array("__NSCFArray", {e1, e2, e3})},
      {"bridged array, deque",
       [&] { return objrt_cfarray_create(elements, 3, objrt_cfarray_storage::deque); },
       array("__NSCFArray", {e1, e2, e3})},
      // Numbers of several types, tagged and stored.
      {"tagged integer", [] { return objrt_number_withInt64(-42); },
       number("NSNumber", false, -42)},
      {"tagged, large", [] { return objrt_number_withInt64(int64_t(1) << 50); },
       number("NSNumber", false, double(int64_t(1) << 50))},
      {"stored sint8", [] { return stored<int8_t>(OBJRT_NUMBER_SINT8, -7); },
       number("__NSCFNumber", false, -7)},
      {"stored short", [] { return stored<int16_t>(OBJRT_NUMBER_SHORT, -300); },
       number("__NSCFNumber", false, -300)},
      {"stored int", [] { return stored<int32_t>(OBJRT_NUMBER_INT, 70000); },
       number("__NSCFNumber", false, 70000)},
      {"stored sint64", [] { return stored<int64_t>(OBJRT_NUMBER_SINT64, int64_t(1) << 60); },
       number("__NSCFNumber", false, double(int64_t(1) << 60))},
      {"too large for a tag", [] { return objrt_number_withInt64(int64_t(1) << 60); },
       number("__NSCFNumber", false, double(int64_t(1) << 60))},
      {"stored float32", [] { return stored<float>(OBJRT_NUMBER_FLOAT32, 2.5f); },
       number("__NSCFNumber", true, 2.5)},
      {"double", [] { return objrt_number_withDouble(-0.125); },
       number("__NSCFNumber", true, -0.125)},
      {"stored cgfloat", [] { return stored<double>(OBJRT_NUMBER_CGFLOAT, 1e300); },
       number("__NSCFNumber", true, 1e300)},
      // Dates: 2.0 has its low four bits clear (tagged), 0.1 does not (stored).
      {"tagged date", [] { return objrt_date_create(2.0); }, date("NSDate", 2.0)},
      {"stored date", [] { return objrt_date_create(0.1); }, date("__NSDate", 0.1)},
      {"stored on request", [] { return objrt_date_createStored(700000000.5); },
       date("__NSDate", 700000000.5)},
      // URLs, blocks and classes.
      {"URL", [] { return objrt_url_createWithText("https://quave.example/feed.json"); },
       [] {
         // plain() leaves the kind Unknown, so the URL case sets it; that kind is what makes the
         // loop check the URL's string.
         Expected e = plain(FRObjCTypeObject, "NSURL");
         e.kind = FRObjCClassTypeURL;
         return e;
       }()},
      {"global block",
       [] { return objrt_block_initGlobal(&globalBlock, &blockBody, &kBlockDescriptor); },
       plain(FRObjCTypeBlock, "__NSGlobalBlock__")},
      {"stack block",
       [] { return objrt_block_initStack(&stackBlock, &blockBody, &kBlockDescriptor); },
       plain(FRObjCTypeBlock, "__NSStackBlock__")},
      {"heap block",
       [] {
         return objrt_block_copy(objrt_block_initStack(&stackBlock, &blockBody, &kBlockDescriptor));
       },
       plain(FRObjCTypeBlock, "__NSMallocBlock__")},
      {"class", [] { return objrt_classAsObject(objc_getClass("NSException")); },
       plain(FRObjCTypeClass, "NSException")},
      {"metaclass",
       [] {
         // The class of a class object is its metaclass, which carries the same name, so the
         // expected name is NSURL and the type is class.
         return objrt_classAsObject(object_getClass(objrt_classAsObject(objc_getClass("NSURL"))));
       },
       plain(FRObjCTypeClass, "NSURL")},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id object = c.make();
    ASSERT_NE(object, nullptr);
    // Released whichever way the case ends (immortal objects and classes ignore it).
    std::unique_ptr<objrt_object, void (*)(id)> owner(object, [](id o) { objrt_release(o); });
    const Expected& e = c.expected;
    EXPECT_EQ(frobjc_objectType(object), e.type);
    // A class is named by reading the class itself; every other object is named by reading its
    // class.
    const char* name =
        e.type == FRObjCTypeClass ? frobjc_className(object) : frobjc_objectClassName(object);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, e.className);
    if (e.type != FRObjCTypeObject) continue;
    EXPECT_EQ(frobjc_objectClassType(object), e.kind);
    EXPECT_TRUE(frobjc_isValidObject(object));
    if (e.checkText) {
      EXPECT_EQ(copied(object), e.text);
      EXPECT_EQ(frobjc_stringLength(object), e.stringLength);
      // The copy is also compared with the runtime's own UTF-8 rendering, so the two sides must
      // agree even where the expected text is written out by hand.
      EXPECT_EQ(copied(object), objrt_string_UTF8(object));
    }
    if (e.checkNumber) {
      EXPECT_EQ(frobjc_numberIsFloat(object), e.isFloat);
      EXPECT_EQ(frobjc_numberAsFloat(object), e.number);
      // Integer reads are checked only below 1e18: 2^50 (about 1.1e15) is compared, while 2^60
      // (about 1.15e18) and 1e300 are skipped.
      if (std::fabs(e.number) < 1e18) EXPECT_EQ(frobjc_numberAsInteger(object), int64_t(e.number));
    }
    if (e.checkDate) EXPECT_EQ(frobjc_dateContents(object), e.seconds);
    if (e.kind == FRObjCClassTypeArray) {
      EXPECT_EQ(frobjc_arrayCount(object), int64_t(e.elements.size()));
      // Eight slots cover the three-element arrays; zero-filled so that slots left unread stay
      // zero.
      uintptr_t read[8] = {};
      int count = frobjc_arrayContents(object, read, 8);
      if (e.elementsReadable) {
        ASSERT_EQ(count, int(e.elements.size()));
        for (int i = 0; i < count; i++) EXPECT_EQ(read[i], uintptr_t(e.elements[i])) << i;
      } else {
        EXPECT_EQ(count, 0);
      }
    }
    if (e.kind == FRObjCClassTypeURL) {
      id string = objrt_url_string(object);
      EXPECT_EQ(copied(string), "https://quave.example/feed.json");
    }
  }
  // Released after the loop because the arrays built in it referred to these elements.
  for (id element : elements) objrt_release(element);
}

// NSException's instance variables, as the zombie monitor and the report read them.
TEST(FRObjCRuntime, ReadsAnExceptionsInstanceVariables) {
  id name = objrt_string_create("QuavePlaylistException");
  id reason = objrt_string_create("short");
  id exception = objrt_exception_create(name, reason, nullptr);
  const void* cls = objc_getClass("NSException");
  EXPECT_EQ(frobjc_objectClassName(exception), std::string("NSException"));
  // Four ivars are expected in declaration order, each an object pointer ("@") whose index equals
  // its position.
  EXPECT_EQ(frobjc_ivarCount(cls), 4);
  FRObjCIvar ivars[8];
  ASSERT_EQ(frobjc_ivarList(cls, ivars, 8), 4);
  const char* names[] = {"name", "reason", "userInfo", "callStackReturnAddresses"};
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(ivars[i].name, names[i]);
    EXPECT_STREQ(ivars[i].type, "@");
    EXPECT_EQ(ivars[i].index, i);
  }
  // Each ivar's raw word must be the very pointer passed to objrt_exception_create, and reading
  // that pointer as a string must give the original text.
  for (auto [ivarName, expected, text] : {std::tuple{"name", name, "QuavePlaylistException"},
                                          std::tuple{"reason", reason, "short"}}) {
    SCOPED_TRACE(ivarName);
    FRObjCIvar ivar;
    ASSERT_TRUE(frobjc_ivarNamed(cls, ivarName, &ivar));
    uintptr_t value = 0;
    ASSERT_TRUE(frobjc_ivarValue(exception, ivar.index, &value, sizeof(value)));
    EXPECT_EQ(value, uintptr_t(expected));
    EXPECT_EQ(copied(reinterpret_cast<id>(value)), text);
  }
  FRObjCIvar missing;
  // "callStack" is a prefix of callStackReturnAddresses, so the lookup must match whole names
  // only.
  EXPECT_FALSE(frobjc_ivarNamed(cls, "callStack", &missing));
  objrt_release(exception);
  objrt_release(name);
  objrt_release(reason);
}

}  // namespace
