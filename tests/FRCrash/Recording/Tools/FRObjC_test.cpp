/*
 * Checks the introspection calls against objects laid out by hand in memory through the
 * objrt_fixture helpers: classification and class names, the kind of each class family and its
 * layout checks, string copies, numbers, dates, arrays, instance variables, the UTF-8 text test,
 * and memory that is unmapped, protected or malformed. families() supplies the shared classes that
 * instanceOf, tagged and the string and array builders rely on. GuardedPages gives readable memory
 * that ends at a PROT_NONE page, so a read past an object's end would fault. copyString checks
 * every string answer the same way: the returned length must equal the bytes before the
 * terminator, and isWellFormedUTF8 then checks the copy's encoding.
 */
#include "FRCrash/Recording/Tools/FRObjC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRString.h"
#include "FRCrash/Recording/Tools/ObjRTFixture.h"

using namespace objrt_fixture;

namespace {

// The buffer is prefilled with 'X' so that an absent terminator shows up in the strlen check. It
// has at least one byte, so data() is usable even when the size under test is zero or negative; in
// that case only the answer is reported and "" is returned.
std::string copyString(const void* object, int bufferSize = 200, int* answered = nullptr) {
  std::vector<char> buffer(size_t(bufferSize > 0 ? bufferSize : 1), 'X');
  int n = frobjc_copyStringContents(object, buffer.data(), bufferSize);
  if (answered) *answered = n;
  if (bufferSize <= 0) return "";
  EXPECT_EQ(std::strlen(buffer.data()), size_t(n)) << "the answer is the bytes before the end";
  return std::string(buffer.data());
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isWellFormedUTF8(const std::string& s) {
  // Works from the lead byte: below 0x80 means one byte, C2–DF two, E0–EF three, F0–F4 four, and
  // anything else (C0, C1, a bare continuation, F5 and up) fails, so "\xc0\xaf" fails at its first
  // byte. Each following byte must have the form 10xxxxxx.
  size_t i = 0;
  while (i < s.size()) {
    auto b = uint8_t(s[i]);
    int n = b < 0x80                   ? 1
            : (b >= 0xC2 && b <= 0xDF) ? 2
            : (b >= 0xE0 && b <= 0xEF) ? 3
            : (b >= 0xF0 && b <= 0xF4) ? 4
                                       : 0;
    // A sequence cut off by the end of the string fails too, e.g. a lone trailing 0xC3.
    if (n == 0 || i + size_t(n) > s.size()) return false;
    for (int k = 1; k < n; k++) {
      if ((uint8_t(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
    }
    i += size_t(n);
  }
  return true;
}

}  // namespace

// ---- Classification and names
// --------------------------------------------------------------------

TEST(FRObjC, ClassifiesObjectsClassesBlocksAndTaggedPointers) {
  Families& f = families();
  void* block = instanceOf(f.globalBlock);
  void* thing = instanceOf(f.thing);
  // Same class as thing, but its class word is rewritten in the non-pointer encoding; it must
  // still be classified as a Thing instance.
  void* nonPointer = instanceOf(f.thing);
  *static_cast<uintptr_t*>(nonPointer) = nonPointerIsa(f.thing);
  struct Case {
    const char* what;
    const void* address;
    FRObjCType type;
    const char* className;
  } cases[] = {
      {"null", nullptr, FRObjCTypeUnknown, nullptr},
      {"instance", thing, FRObjCTypeObject, "Thing"},
      {"instance with a non-pointer class word", nonPointer, FRObjCTypeObject, "Thing"},
      {"string", stringInline("hello"), FRObjCTypeObject, "__NSCFString"},
      {"block", block, FRObjCTypeBlock, "__NSGlobalBlock__"},
      {"class", f.thing, FRObjCTypeClass, "Thing"},
      {"root class", f.rt.rootClass, FRObjCTypeClass, "NSObject"},
      {"metaclass", f.thing->isa, FRObjCTypeClass, "NSObject"},  // its class: the root metaclass
      // The block family's classes are classes, not blocks.
      {"block class", f.globalBlock, FRObjCTypeClass, "__NSGlobalBlock__"},
      {"NSBlock class", f.block, FRObjCTypeClass, "NSBlock"},
      // Low bits 0101: tagged, tag 2.
      {"tagged 0x5", reinterpret_cast<const void*>(0x5), FRObjCTypeObject, "NSString"},
      {"tagged number", tagged(OBJRT_TAG_NUMBER, 42), FRObjCTypeObject, "NSNumber"},
      {"tagged date", tagged(OBJRT_TAG_DATE, 7), FRObjCTypeObject, "NSDate"},
      {"tagged atom", tagged(OBJRT_TAG_ATOM, 1), FRObjCTypeObject, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frobjc_objectType(c.address), c.type);
    const char* name = frobjc_objectClassName(c.address);
    // A null expected name means the name call must answer null, as it must for null and for the
    // atom tag.
    if (c.className == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.className);
    }
  }
  EXPECT_STREQ(frobjc_className(f.thing), "Thing");
  EXPECT_EQ(frobjc_className(nullptr), nullptr);
}

// An instance's words after its class word are its own data, not a class's: the instance is an
// object even when they do not look like class data at all, and even when it is short and ends
// just before unreadable memory.
TEST(FRObjC, AnInstanceNeedsOnlyAValidClass) {
  GuardedPages pages;
  // atEnd puts the date's last byte right before the protected page, so any read past its two
  // words would fault.
  auto* date = reinterpret_cast<objrt_date*>(pages.atEnd(sizeof(objrt_date)));
  date->isa = isaOf(families().date);
  date->seconds = 12.5;
  EXPECT_EQ(frobjc_objectType(date), FRObjCTypeObject);
  EXPECT_EQ(frobjc_objectClassType(date), FRObjCClassTypeDate);
  EXPECT_EQ(frobjc_dateContents(date), 12.5);

  auto* words = static_cast<uintptr_t*>(allocate(64));
  // Only the class word is set; word 4, where a class keeps its data, holds a value that is no
  // data pointer, and the instance still counts as an object.
  words[0] = isaOf(families().thing);
  words[4] = 0xDEADBEEF0;  // where a class keeps its data word
  EXPECT_EQ(frobjc_objectType(words), FRObjCTypeObject);
}

TEST(FRObjC, ClassNameTestRejectsWhatIsNoIdentifier) {
  Runtime& rt = families().rt;
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"A", true},          {"_Private9", true}, {"9Lives", false},      {"", false},
      {"has space", false}, {"dash-ed", false},  {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name becomes a class with one instance. A name that is no identifier leaves the class
    // without a name and the instance Unknown, e.g. "9Lives" (leading digit) or "caf\xc3\xa9"
    // (non-ASCII bytes).
    objrt_class* cls = rt.makeClass(text(c.name));
    void* instance = instanceOf(cls);
    EXPECT_EQ(frobjc_className(cls) != nullptr, c.valid);
    EXPECT_EQ(frobjc_objectType(instance), c.valid ? FRObjCTypeObject : FRObjCTypeUnknown);
  }
  // 127 characters and the terminator fit the 128 bytes looked at; 128 characters do not.
  EXPECT_NE(frobjc_className(rt.makeClass(text(std::string(127, 'a')))), nullptr);
  // 128 'a's plus the terminator need 129 bytes, one more than are looked at.
  EXPECT_EQ(frobjc_className(rt.makeClass(text(std::string(128, 'a')))), nullptr);
}

// ---- Class kinds and validity ------------------------------------------------------------------

TEST(FRObjC, KnowsEachFamilyAndChecksItsLayout) {
  Families& f = families();
  // One string serves both as the "string" case and as the first URL's string.
  const void* text = stringInline("x");
  struct Case {
    const char* what;
    const void* object;
    FRObjCClassType kind;
    bool valid;
  } cases[] = {
      {"string", text, FRObjCClassTypeString, true},
      {"constant string", stringLengthByte("abc"), FRObjCClassTypeString, true},
      {"date", date(1.0), FRObjCClassTypeDate, true},
      {"url", url(text), FRObjCClassTypeURL, true},
      {"url of a tagged string", url(taggedString("a")), FRObjCClassTypeURL, true},
      {"url without a string", url(nullptr), FRObjCClassTypeURL, false},
      {"immutable array", arrayI({1, 2}), FRObjCClassTypeArray, true},
      {"empty array", arrayI({}, f.array0), FRObjCClassTypeArray, true},
      {"mutable array", arrayM(3), FRObjCClassTypeArray, true},
      {"bridged array", cfArray({1}, OBJRT_CFARRAY_STORAGE_DEQUE), FRObjCClassTypeArray, true},
      {"number", number<int32_t>(OBJRT_NUMBER_SINT32, 5), FRObjCClassTypeNumber, true},
      {"other class", instanceOf(f.thing), FRObjCClassTypeUnknown, true},
      {"tagged string", taggedString("ab"), FRObjCClassTypeString, true},
      {"tagged number", tagged(OBJRT_TAG_NUMBER, 3), FRObjCClassTypeNumber, true},
      {"tagged date", tagged(OBJRT_TAG_DATE, 3), FRObjCClassTypeDate, true},
      {"tagged index path", tagged(OBJRT_TAG_INDEX_PATH, 3), FRObjCClassTypeUnknown, false},
      {"null", nullptr, FRObjCClassTypeUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frobjc_objectClassType(c.object), c.kind);
    EXPECT_EQ(frobjc_isValidObject(c.object), c.valid);
  }
  // The string tag is a valid tag and tag 7 is not; a heap string is not tagged; the payload read
  // back is the value handed to tagged().
  EXPECT_TRUE(frobjc_isValidTaggedPointer(tagged(OBJRT_TAG_STRING, 0)));
  EXPECT_FALSE(frobjc_isValidTaggedPointer(tagged(OBJRT_TAG_UNUSED_7, 0)));
  EXPECT_FALSE(frobjc_isTaggedPointer(text));
  EXPECT_EQ(frobjc_taggedPointerPayload(tagged(OBJRT_TAG_NUMBER, 0xABCDEF)), 0xABCDEFu);
}

// Two classes of one name (two images, or a class rebuilt) are the same family: the kind comes
// from the name, the cached pointer only saves reading it again.
TEST(FRObjC, ASecondClassOfAFamilyNameIsKnownToo) {
  Families& f = families();
  ASSERT_EQ(frobjc_objectClassType(date(1)), FRObjCClassTypeDate);  // caches f.date
  // A second class under the name __NSDate, made after the first lookup. Its instances are dates
  // too, and the first class still answers, so the kind does not depend on which class pointer was
  // cached.
  objrt_class* otherDate = f.rt.makeClass("__NSDate");
  auto* d = static_cast<objrt_date*>(instanceOf(otherDate));
  d->seconds = 3;
  EXPECT_EQ(frobjc_objectClassType(d), FRObjCClassTypeDate);
  EXPECT_EQ(frobjc_objectClassType(instanceOf(f.date)), FRObjCClassTypeDate);
}

// ---- Strings -----------------------------------------------------------------------------------

TEST(FRObjC, CopiesStringsOfEveryLayout) {
  // One out-of-line buffer is read with stored lengths 11 and 3: the length, not a terminator,
  // bounds the copy, so length 3 yields "out".
  const char* outside = text("out of line");
  struct Case {
    const char* what;
    const void* object;
    int bufferSize;
    std::string expected;
    // What frobjc_stringLength answers, whatever the buffer size: "hello" into 4 bytes copies
    // "hel" yet still reports 5; for UTF-16 the length counts units.
    int64_t length;
  } cases[] = {
      {"inline", stringInline("hello"), 200, "hello", 5},
      {"inline, cut to the buffer", stringInline("hello"), 4, "hel", 5},
      {"length byte", stringLengthByte("constant"), 200, "constant", 8},
      {"out of line", stringOutOfLine(outside, 11), 200, "out of line", 11},
      {"out of line, shorter length", stringOutOfLine(outside, 3), 200, "out", 3},
      {"empty", stringInline(""), 200, "", 0},
      {"room for the terminator only", stringInline("abc"), 1, "", 3},
      {"tagged bytes", taggedString("abc"), 200, "abc", 3},
      {"tagged seven bytes", taggedString("1234567"), 200, "1234567", 7},
      {"tagged six-bit, 8", taggedString("abcdefgh"), 200, "abcdefgh", 8},
      {"tagged six-bit, 9", taggedString("Zz0._9aeT"), 200, "Zz0._9aeT", 9},
      {"tagged five-bit, 10", taggedString("etaoinsrhd"), 200, "etaoinsrhd", 10},
      {"tagged five-bit, 11", taggedString("lucmfywgpbv"), 200, "lucmfywgpbv", 11},
      {"tagged, cut to the buffer", taggedString("abcdefgh"), 4, "abc", 8},
      {"tagged, no such length", tagged(OBJRT_TAG_STRING, 0x6161, 12), 200, "", 12},
      {"UTF-16", stringUTF16(u"caf\u00e9 \u20ac \U0001F600"), 200,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 9},  // UTF-16 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int answered = -1;
    EXPECT_EQ(copyString(c.object, c.bufferSize, &answered), c.expected);
    // The answer is the number of bytes copied, not the string's full length.
    EXPECT_EQ(answered, int(c.expected.size()));
    EXPECT_EQ(frobjc_stringLength(c.object), c.length);
  }
  // The payload bytes of a 3-character tagged string, lowest first: 0x61 0x62 0x63.
  EXPECT_EQ(copyString(tagged(OBJRT_TAG_STRING, 0x636261, 3)), "abc");
  char untouched = 'X';
  // With a size of 0 nothing is written, not even a terminator, and the answer is 0.
  EXPECT_EQ(frobjc_copyStringContents(stringInline("abc"), &untouched, 0), 0);
  EXPECT_EQ(untouched, 'X');
}

// Any ill-formed surrogate empties the whole copy rather than stopping there: "ab" followed by a
// lone 0xDC00 gives "". A code point that does not fit whole is dropped: with 4 bytes, 'a' takes
// 1, and U+20AC would need 3 more plus the terminator, so only "a" is copied. A NUL unit ends the
// copy.
TEST(FRObjC, UTF16StringsConvertOnlyWholeCodePoints) {
  struct Case {
    const char* what;
    std::u16string units;
    int bufferSize;
    std::string expected;
  } cases[] = {
      {"surrogate pair", u"a\U0001F600b", 200,
       "a\xf0\x9f\x98\x80"
       "b"},
      {"lone low surrogate", std::u16string(u"ab") + char16_t(0xDC00) + u"c", 200, ""},
      {"high surrogate without low", std::u16string(u"ab") + char16_t(0xD800) + u"c", 200, ""},
      {"high surrogate at the end", std::u16string(u"ab") + char16_t(0xD83D), 200, ""},
      // 'a', then U+20AC (3 bytes) with 2 bytes of room before the terminator.
      {"code point without room", u"a\u20acb", 4, "a"},
      {"four bytes without room", u"a\U0001F600", 4, "a"},
      {"ends at a NUL unit", std::u16string(u"ab") + char16_t(0) + u"c", 200, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(copyString(stringUTF16(c.units), c.bufferSize), c.expected);
  }
}

// Bytes of an 8-bit string (or a tagged one) need not be UTF-8; the copy always is.
TEST(FRObjC, EightBitStringsCopyAsWellFormedUTF8) {
  struct Case {
    const char* what;
    const void* object;
    int bufferSize;
    std::string expected;
  } cases[] = {
      {"Latin-1 byte", stringInline("caf\xe9!"), 200, "caf?!"},
      {"stray continuation", stringInline("a\x80z"), 200, "a?z"},
      {"overlong", stringInline("\xc0\xaf"), 200, "??"},
      {"surrogate in UTF-8", stringInline("\xed\xa0\x80"), 200, "???"},
      {"valid UTF-8 kept", stringInline("caf\xc3\xa9"), 200, "caf\xc3\xa9"},
      {"cut inside a sequence", stringInline("ab\xc3\xa9"), 4, "ab"},
      {"embedded NUL", stringInline(std::string("ab\0cd", 5)), 200, "ab"},
      {"tagged byte 0xFF", tagged(OBJRT_TAG_STRING, 0xFF6161, 3), 200, "aa?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copied = copyString(c.object, c.bufferSize);
    EXPECT_EQ(copied, c.expected);
    // Every copy, whatever bytes it came from, must pass the encoding check.
    EXPECT_TRUE(isWellFormedUTF8(copied));
  }
}

// ---- Numbers and dates
// ---------------------------------------------------------------------------

TEST(FRObjC, ReadsNumbersByTheirStoredType) {
  // Floats read as integers truncate toward zero (1.5 gives 1, -2.5 gives -2) and clamp when out
  // of range (1e300 gives INT64_MAX, -1e300 gives INT64_MIN); NaN reads as integer 0. Type codes 0
  // and 17 read as NaN and 0. The negative tagged case sets the low bits 0111 and places -7 above
  // bit 8; it reads back as -7, so the payload is sign-extended.
  struct Case {
    const char* what;
    const void* object;
    bool isFloat;
    double asFloat;
    int64_t asInteger;
  } cases[] = {
      {"sint8", number<int8_t>(OBJRT_NUMBER_SINT8, -5), false, -5, -5},
      {"char", number<int8_t>(OBJRT_NUMBER_CHAR, 'A'), false, 65, 65},
      {"sint16", number<int16_t>(OBJRT_NUMBER_SINT16, -300), false, -300, -300},
      {"short", number<int16_t>(OBJRT_NUMBER_SHORT, 300), false, 300, 300},
      {"sint32", number<int32_t>(OBJRT_NUMBER_SINT32, -70000), false, -70000, -70000},
      {"int", number<int32_t>(OBJRT_NUMBER_INT, 70000), false, 70000, 70000},
      {"sint64", number<int64_t>(OBJRT_NUMBER_SINT64, -(int64_t(1) << 40)), false,
       -double(int64_t(1) << 40), -(int64_t(1) << 40)},
      {"long", number<int64_t>(OBJRT_NUMBER_LONG, 9), false, 9, 9},
      {"long long", number<int64_t>(OBJRT_NUMBER_LONG_LONG, 10), false, 10, 10},
      {"index", number<int64_t>(OBJRT_NUMBER_INDEX, 11), false, 11, 11},
      {"integer", number<int64_t>(OBJRT_NUMBER_INTEGER, 12), false, 12, 12},
      {"float32", number<float>(OBJRT_NUMBER_FLOAT32, 1.5f), true, 1.5, 1},
      {"float", number<float>(OBJRT_NUMBER_FLOAT, -2.5f), true, -2.5, -2},
      {"float64", number<double>(OBJRT_NUMBER_FLOAT64, 3.25), true, 3.25, 3},
      {"double", number<double>(OBJRT_NUMBER_DOUBLE, 1e300), true, 1e300, INT64_MAX},
      {"cgfloat", number<double>(OBJRT_NUMBER_CGFLOAT, -1e300), true, -1e300, INT64_MIN},
      {"NaN double", number<double>(OBJRT_NUMBER_DOUBLE, NAN), true, NAN, 0},
      {"type 0", number<int64_t>(0, 5), false, NAN, 0},
      {"type 17", number<int64_t>(17, 5), false, NAN, 0},
      {"tagged", tagged(OBJRT_TAG_NUMBER, 1234), false, 1234, 1234},
      {"tagged negative", reinterpret_cast<const void*>(uintptr_t(-7) << 8 | 0x7), false, -7, -7},
      {"tagged string", taggedString("a"), false, NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frobjc_numberIsFloat(c.object), c.isFloat);
    double f = frobjc_numberAsFloat(c.object);
    // NaN never equals itself, so NaN expectations are checked with isnan.
    if (std::isnan(c.asFloat)) {
      EXPECT_TRUE(std::isnan(f)) << f;
    } else {
      EXPECT_EQ(f, c.asFloat);
    }
    EXPECT_EQ(frobjc_numberAsInteger(c.object), c.asInteger);
  }
}

TEST(FRObjC, ReadsDates) {
  EXPECT_EQ(frobjc_dateContents(date(-1234.5)), -1234.5);
  // A tagged date keeps the float's bits above the low 4.
  double seconds = 700000000.0;
  uint64_t bits;
  std::memcpy(&bits, &seconds, 8);
  // The tag and the marker bit go into the low four bits, so these must be clear in the double's
  // own bits; the read masks them off and returns 700000000.0 exactly. A tagged number is not a
  // date and reads 0.
  ASSERT_EQ(bits & 0xF, 0u);
  const void* taggedDate = reinterpret_cast<const void*>(bits | (OBJRT_TAG_DATE << 1) | 1);
  EXPECT_EQ(frobjc_dateContents(taggedDate), seconds);
  EXPECT_EQ(frobjc_dateContents(tagged(OBJRT_TAG_NUMBER, 1)), 0);
}

// ---- Arrays
// --------------------------------------------------------------------------------------

TEST(FRObjC, ReadsArrayCountsAndElements) {
  Families& f = families();
  std::vector<uintptr_t> three = {0x1000, 0x2000, 0x3000};
  // A bridged deque whose count is forced to -4; its count reads 0 and no elements come back.
  auto* negative = static_cast<objrt_cfarray*>(cfArray({1}, OBJRT_CFARRAY_STORAGE_DEQUE));
  negative->count = -4;
  struct Case {
    const char* what;
    const void* array;
    int64_t count;
    std::vector<uintptr_t> elements;
  } cases[] = {
      {"immutable", arrayI(three), 3, three},
      {"empty", arrayI({}, f.array0), 0, {}},
      {"mutable: count only", arrayM(5), 5, {}},
      {"bridged deque", cfArray(three, OBJRT_CFARRAY_STORAGE_DEQUE), 3, three},
      {"bridged inline", cfArray(three, OBJRT_CFARRAY_STORAGE_INLINE), 3, three},
      {"bridged inline with callbacks", cfArray(three, OBJRT_CFARRAY_CALLBACK_BITS), 3, three},
      {"bridged, other storage", cfArray(three, 0x1), 3, {}},
      {"negative count", negative, 0, {}},
      {"not an array", date(1), 0, {}},
      {"tagged", taggedString("ab"), 0, {}},
  };
  // Elements are compared by pointer value. Bridged storage that is neither deque nor inline (0x1)
  // keeps its count of 3 but yields no elements.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frobjc_arrayCount(c.array), c.count);
    uintptr_t out[8] = {};
    int n = frobjc_arrayContents(c.array, out, 8);
    EXPECT_EQ(std::vector<uintptr_t>(out, out + n), c.elements);
  }
  uintptr_t two[2] = {};
  // A capacity of 2 stops after the first two of the three elements, in order.
  EXPECT_EQ(frobjc_arrayContents(arrayI(three), two, 2), 2);
  EXPECT_EQ(two[1], 0x2000u);
}

// ---- Instance variables
// ----------------------------------------------------------------------------

TEST(FRObjC, ListsFindsAndReadsInstanceVariables) {
  Families& f = families();
  // A 32-byte Thing instance: the 8-byte value at offset 8 is read as ivar 0, and the byte at
  // offset 24 as ivar 2, "flag".
  auto* object = static_cast<uint8_t*>(instanceOf(f.thing, 32));
  int64_t count = -77;
  std::memcpy(object + 8, &count, 8);
  object[24] = 'z';

  EXPECT_EQ(frobjc_ivarCount(f.thing), 3);
  // A class without an ivar list counts 0.
  EXPECT_EQ(frobjc_ivarCount(f.date), 0);
  FRObjCIvar ivars[8];
  ASSERT_EQ(frobjc_ivarList(f.thing, ivars, 8), 3);
  EXPECT_STREQ(ivars[1].name, "title");
  EXPECT_STREQ(ivars[1].type, "@");
  EXPECT_EQ(ivars[2].index, 2);
  // When the capacity is smaller than the count, the answer is the capacity.
  EXPECT_EQ(frobjc_ivarList(f.thing, ivars, 2), 2);

  FRObjCIvar found;
  ASSERT_TRUE(frobjc_ivarNamed(f.thing, "flag", &found));
  EXPECT_EQ(found.index, 2);
  // "fla" is only a prefix of "flag" and does not match.
  EXPECT_FALSE(frobjc_ivarNamed(f.thing, "fla", &found));

  int64_t value = 0;
  ASSERT_TRUE(frobjc_ivarValue(object, 0, &value, sizeof(value)));
  EXPECT_EQ(value, -77);
  char flag = 0;
  ASSERT_TRUE(frobjc_ivarValue(object, 2, &flag, 1));
  EXPECT_EQ(flag, 'z');
  // Index 3 lies past the three ivars and -1 below them; both are refused.
  EXPECT_FALSE(frobjc_ivarValue(object, 3, &value, sizeof(value)));
  EXPECT_FALSE(frobjc_ivarValue(object, -1, &value, sizeof(value)));

  // Tagged numbers and dates answer their own value.
  ASSERT_TRUE(frobjc_ivarValue(tagged(OBJRT_TAG_NUMBER, 99), 0, &value, sizeof(value)));
  EXPECT_EQ(value, 99);
  // A tagged number's ivar 0 is its value. A tagged date's ivar 0 is the pointer with its low four
  // tag bits cleared, i.e. the date's double bits. A tagged string has no ivar to read.
  const void* taggedDate = tagged(OBJRT_TAG_DATE, 0x123, 0xA);
  ASSERT_TRUE(frobjc_ivarValue(taggedDate, 0, &value, sizeof(value)));
  EXPECT_EQ(uint64_t(value), uint64_t(reinterpret_cast<uintptr_t>(taggedDate)) & ~0xFull);
  EXPECT_FALSE(frobjc_ivarValue(taggedString("a"), 0, &value, sizeof(value)));
}

// The size of an instance variable comes from memory; the copy never exceeds the caller's room.
TEST(FRObjC, IvarValueNeverWritesPastTheDestination) {
  Runtime& rt = families().rt;
  // "blob" is declared as 64 bytes at offset 8, and the instance is 80 bytes, so the whole ivar is
  // readable.
  objrt_class* cls = rt.makeClass("Wide", nullptr, makeIvarList({{"blob", "[64c]", 8, 64}}));
  void* object = instanceOf(cls, 80);
  struct {
    int64_t value;
    char after[8];
  } dst;
  std::memset(&dst, 0x5A, sizeof(dst));
  // An 8-byte destination is too small for the 64-byte ivar: the call fails and the byte after
  // dst.value keeps its 0x5A fill, so nothing is written past it.
  EXPECT_FALSE(frobjc_ivarValue(object, 0, &dst.value, sizeof(dst.value)));
  EXPECT_EQ(dst.after[0], 0x5A);
  char wide[64];
  EXPECT_TRUE(frobjc_ivarValue(object, 0, wide, sizeof(wide)));
}

// ---- Text test
// -------------------------------------------------------------------------------------

TEST(FRString, TellsTerminatedTextFromOtherBytes) {
  // minLength counts bytes before the terminator and maxLength bounds the window searched. "abcd"
  // with min 4 passes, "café" (5 bytes) with min 6 fails, "abcdef" with max 4 has no terminator
  // inside, and "ab" followed by a 3-byte sequence ends at byte 5, past max 4. Among control bytes
  // only tab, LF and CR pass. A 0xFC lead with five continuations is accepted, 0xFE is not.
  struct Case {
    const char* what;
    std::string bytes;
    int minLength, maxLength;
    bool text;
  } cases[] = {
      {"caf\xc3\xa9, min 1", std::string("caf\xc3\xa9\0", 6), 1, 10, true},
      {"caf\xc3\xa9, min 6", std::string("caf\xc3\xa9\0", 6), 6, 10, false},
      {"terminator at exactly min", std::string("abcd\0", 5), 4, 10, true},
      {"first byte 0x80",
       std::string("\x80"
                   "abc\0",
                   5),
       0, 10, false},
      {"tab, LF, CR", std::string("a\tb\nc\r\0", 7), 1, 10, true},
      {"control byte",
       std::string("a\x01"
                   "b\0",
                   4),
       1, 10, false},
      {"no terminator in window", std::string("abcdef\0", 7), 1, 4, false},
      {"sequence past the window", std::string("ab\xe2\x82\xac\0", 6), 1, 4, false},
      {"bad continuation", std::string("a\xc3(\0", 4), 1, 10, false},
      {"0xFE", std::string("a\xfe\0", 3), 1, 10, false},
      {"six-byte form", std::string("\xfc\x80\x80\x80\x80\x80\0", 7), 1, 10, true},
      {"empty", std::string("\0", 1), 0, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frstring_isNullTerminatedUTF8String(c.bytes.data(), c.minLength, c.maxLength),
              c.text);
  }
  // A null pointer answers false.
  EXPECT_FALSE(frstring_isNullTerminatedUTF8String(nullptr, 0, 10));
}

// ---- Hostile memory
// --------------------------------------------------------------------------------

// Whatever an address holds, every question answers without faulting or looping: unknown, none, 0,
// an empty text, or a bounded result.
TEST(FRObjC, HostileMemoryAnswersUnknownOrABoundedResult) {
  Families& f = families();
  Runtime& rt = f.rt;
  GuardedPages pages(2);
  // The first byte past the two readable pages, used below as the address inside the protected
  // page.
  char* guard = pages.end();
  // Scratch space in the readable pages, handed out from the start.
  char* next = pages.begin();
  // A bump allocator over the readable pages that rounds each size up to 16: take(1024) advances
  // 1024 bytes, take(20) would advance 32.
  auto take = [&](size_t size) {
    char* p = next;
    next += (size + 15) / 16 * 16;
    return p;
  };
  // A 48-byte block whose first word is the given class word and nothing else.
  auto objectOf = [&](uintptr_t isa) {
    auto* o = static_cast<uintptr_t*>(allocate(48));
    o[0] = isa;
    return static_cast<const void*>(o);
  };

  // A class whose superclass chain is a cycle that never reaches a root.
  objrt_class* cycleA = rt.makeClass("CycleA");
  // Neither chain ever reaches a root, yet instances of these classes are still read as named
  // objects, so the walk up the chain must stop on its own.
  objrt_class* cycleB = rt.makeClass("CycleB");
  cycleA->superclass = cycleB;
  cycleB->superclass = cycleA;
  objrt_class* selfSuper = rt.makeClass("SelfSuper");
  selfSuper->superclass = selfSuper;

  // A class name that runs into the guard page without a terminator, and one that just fits.
  GuardedPages namePage, fitPage, stringPage, utf16Page, arrayPage, numberPage;
  // "Cutoff" fills the last six bytes with no terminator, so reading the name runs into the
  // protected page. "Fits" is five bytes including its terminator and ends exactly at the page's
  // end, so its name reads.
  char* cutName = namePage.atEnd(6);
  std::memcpy(cutName, "Cutoff", 6);
  objrt_class* cutNameClass = rt.makeClass(cutName);
  char* fitName = fitPage.atEnd(5);
  std::memcpy(fitName, "Fits", 5);
  objrt_class* fitNameClass = rt.makeClass(fitName);

  objrt_class* dataInGuard = rt.makeClass("DataInGuard");
  // This class's data word points straight at the protected page; roUnmapped keeps readable
  // read-write data whose read-only pointer is unmapped.
  dataInGuard->dataBits = reinterpret_cast<uintptr_t>(guard);
  objrt_class* roUnmapped = rt.makeClass("RoUnmapped");
  reinterpret_cast<objrt_class_rw*>(roUnmapped->dataBits & OBJRT_CLASS_DATA_MASK)->ro =
      static_cast<const objrt_class_ro*>(unmappedLow());

  objrt_ivar_list* hugeList = makeIvarList({{"a", "q", 8, 8}});
  // This list claims 2^32-1 entries over one real entry, and the next list has an
  // entry-size-and-flags word of 0. Both are rejected, so their instances are Unknown while the
  // class name still reads.
  hugeList->count = 0xFFFFFFFFu;
  objrt_class* hugeIvars = rt.makeClass("HugeIvars", nullptr, hugeList);
  objrt_ivar_list* flatList = makeIvarList({{"a", "q", 8, 8}, {"b", "q", 16, 8}});
  flatList->entsizeAndFlags = 0;
  objrt_class* flatIvars = rt.makeClass("FlatIvars", nullptr, flatList);
  objrt_class* badFirstIvar = rt.makeClass(
      "BadFirstIvar", nullptr,
      makeIvarList({{static_cast<const char*>(unmappedLow()), "q", 8, 8}, {"b", "q", 16, 8}}));
  objrt_class* digitFirstIvar =
      rt.makeClass("DigitFirstIvar", nullptr, makeIvarList({{"9x", "q", 8, 8}}));
  // A type encoding of 120 'q' bytes is enough to make the instance Unknown.
  objrt_class* endlessType = rt.makeClass("EndlessType", nullptr,
                                          makeIvarList({{"a", text(std::string(120, 'q')), 8, 8}}));

  // An object whose class word is its own address, and garbage posing as a class.
  auto* selfIsa = static_cast<uintptr_t*>(allocate(48));
  // The class word points back to the object itself; unlike the root metaclass, whose class word
  // also points to itself, this object is rejected.
  selfIsa[0] = reinterpret_cast<uintptr_t>(selfIsa);
  auto* garbage = static_cast<uint8_t*>(allocate(256));
  std::memset(garbage, 0x41, 256);

  // Strings: a huge length over a short buffer at the guard, a huge length over readable bytes, a
  // negative length, an unmapped buffer, UTF-16 units running into the guard, bytes that are no
  // UTF-8.
  char* shortBuffer = stringPage.atEnd(16);
  std::memset(shortBuffer, 'a', 16);
  // A length of 2^40 over 16 readable bytes: the copy comes back empty rather than partial, and
  // the stored length is still reported as 2^40.
  const void* hugeOverShort = stringOutOfLine(shortBuffer, int64_t(1) << 40);
  char* longBuffer = take(1024);
  std::memset(longBuffer, 'b', 1024);
  // INT64_MAX over 1024 readable bytes: the copy is bounded by copyString's 200-byte buffer,
  // giving 199 'b's and the terminator.
  const void* hugeOverReadable = stringOutOfLine(longBuffer, INT64_MAX);
  // A negative length makes the string invalid, and its length reads 0.
  const void* negativeLength = stringOutOfLine(longBuffer, -5);
  const void* unmappedBuffer = stringOutOfLine(nonCanonical(), 4);
  // Three UTF-16 units sit in the last six bytes; a stated length of 100 units would run into the
  // protected page, so the copy is empty.
  const void* utf16IntoGuard = stringOutOfLine(utf16Page.atEnd(6), 100, true);
  std::memcpy(utf16Page.atEnd(6), u"abc", 6);
  const void* notUTF8 = stringInline("\xff\xfe\x80 ok \xc3");

  // Arrays: a count beyond storage that runs into the guard, a count of 2^62 over readable words,
  // a bridged array whose store is unmapped.
  auto* shortArray = reinterpret_cast<objrt_array*>(arrayPage.atEnd(32));
  // The last 32 bytes of a page hold the header and two element words. The stored count of 1000 is
  // reported as it is, but no elements are returned because the 1000 words cannot all be read.
  shortArray->isa = isaOf(f.arrayI);
  shortArray->count = 1000;
  auto* hugeArray = reinterpret_cast<objrt_array*>(take(256));
  hugeArray->isa = isaOf(f.arrayI);
  // A count of 2^62 over readable words: the count is reported as stored, and the element read
  // stops at the 8 slots offered.
  hugeArray->count = uint64_t(1) << 62;
  auto* lostStore = static_cast<objrt_cfarray*>(cfArray({1, 2}, OBJRT_CFARRAY_STORAGE_DEQUE));
  // The bridged array keeps its count of 2, but its store points at unmapped memory: no elements
  // are returned and the object is invalid.
  lostStore->store = const_cast<void*>(unmappedLow());

  // A number whose value lies in the guard page.
  auto* cutNumber = reinterpret_cast<objrt_base*>(numberPage.atEnd(16));
  // Only the class word and the type word fit before the protected page, so the SINT64 value
  // cannot be read: the number is invalid and reads as NaN.
  cutNumber->isa = isaOf(f.number);
  cutNumber->info = OBJRT_NUMBER_SINT64;

  const char* none = nullptr;
  struct Case {
    const char* what;
    const void* address;
    FRObjCType type;
    // Some cases expect a name together with an Unknown type (HugeIvars and the other broken ivar
    // lists): the name comes from the class even when its ivar list rejects the instance.
    const char* name;
    FRObjCClassType kind;
    bool valid;
    std::string string;
    int64_t arrayCount;
    int elements;  // of at most 8
  } cases[] = {
      {"unmapped (below the lowest mappable page)", unmappedLow(), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"non-canonical", nonCanonical(), FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "",
       0, 0},
      {"PROT_NONE page", guard, FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "", 0, 0},
      {"top of the address space", reinterpret_cast<const void*>(~uintptr_t(0xF)),
       FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "", 0, 0},
      {"isa into the PROT_NONE page", objectOf(reinterpret_cast<uintptr_t>(guard)),
       FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "", 0, 0},
      {"isa unmapped", objectOf(0x8000), FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "",
       0, 0},
      {"non-pointer isa of class 0", objectOf(0xFF00000000000001ull), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"isa at garbage", objectOf(reinterpret_cast<uintptr_t>(garbage)), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"isa at itself", selfIsa, FRObjCTypeUnknown, none, FRObjCClassTypeUnknown, false, "", 0, 0},
      {"isa at itself, a metaclass (the root's)", rt.rootMeta, FRObjCTypeClass, "NSObject",
       FRObjCClassTypeUnknown, true, "", 0, 0},
      {"superclass cycle", instanceOf(cycleA), FRObjCTypeObject, "CycleA", FRObjCClassTypeUnknown,
       true, "", 0, 0},
      {"own superclass", instanceOf(selfSuper), FRObjCTypeObject, "SelfSuper",
       FRObjCClassTypeUnknown, true, "", 0, 0},
      {"class name into PROT_NONE", instanceOf(cutNameClass), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"class name just before PROT_NONE", instanceOf(fitNameClass), FRObjCTypeObject, "Fits",
       FRObjCClassTypeUnknown, true, "", 0, 0},
      {"class data in PROT_NONE", instanceOf(dataInGuard), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"read-only data unmapped", instanceOf(roUnmapped), FRObjCTypeUnknown, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"ivar count 2^32-1", instanceOf(hugeIvars), FRObjCTypeUnknown, "HugeIvars",
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"ivar entry size 0", instanceOf(flatIvars), FRObjCTypeUnknown, "FlatIvars",
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"first ivar's name unmapped", instanceOf(badFirstIvar), FRObjCTypeUnknown, "BadFirstIvar",
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"first ivar's name starts with a digit", instanceOf(digitFirstIvar), FRObjCTypeUnknown,
       "DigitFirstIvar", FRObjCClassTypeUnknown, false, "", 0, 0},
      {"type encoding of 120 bytes", instanceOf(endlessType), FRObjCTypeUnknown, "EndlessType",
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"string length 2^40 over 16 bytes", hugeOverShort, FRObjCTypeObject, "__NSCFString",
       FRObjCClassTypeString, true, "", 0, 0},
      {"string length 2^63-1 over readable bytes", hugeOverReadable, FRObjCTypeObject,
       "__NSCFString", FRObjCClassTypeString, true, std::string(199, 'b'), 0, 0},
      {"string length -5", negativeLength, FRObjCTypeObject, "__NSCFString", FRObjCClassTypeString,
       false, "", 0, 0},
      {"string buffer unmapped", unmappedBuffer, FRObjCTypeObject, "__NSCFString",
       FRObjCClassTypeString, false, "", 0, 0},
      {"UTF-16 units into PROT_NONE", utf16IntoGuard, FRObjCTypeObject, "__NSCFString",
       FRObjCClassTypeString, true, "", 0, 0},
      {"string bytes not UTF-8", notUTF8, FRObjCTypeObject, "__NSCFString", FRObjCClassTypeString,
       true, "??? ok ", 0, 0},
      {"array count 1000 over 2 words before PROT_NONE", shortArray, FRObjCTypeObject, "__NSArrayI",
       FRObjCClassTypeArray, true, "", 1000, 0},
      {"array count 2^62", hugeArray, FRObjCTypeObject, "__NSArrayI", FRObjCClassTypeArray, true,
       "", int64_t(1) << 62, 8},
      {"bridged array store unmapped", lostStore, FRObjCTypeObject, "__NSCFArray",
       FRObjCClassTypeArray, false, "", 2, 0},
      {"number value in PROT_NONE", cutNumber, FRObjCTypeObject, "__NSCFNumber",
       FRObjCClassTypeNumber, false, "", 0, 0},
      {"tagged, unused tag 1", tagged(OBJRT_TAG_UNUSED_1, 0x616263, 3), FRObjCTypeObject, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
      {"tagged, unused tag 7", tagged(OBJRT_TAG_UNUSED_7, 0x616263, 3), FRObjCTypeObject, none,
       FRObjCClassTypeUnknown, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frobjc_objectType(c.address), c.type);
    const char* name = frobjc_objectClassName(c.address);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
    EXPECT_EQ(frobjc_objectClassType(c.address), c.kind);
    EXPECT_EQ(frobjc_isValidObject(c.address), c.valid);
    // Every address also goes through the string copy, whose result must be well-formed UTF-8 even
    // when the object is not a string.
    std::string copied = copyString(c.address);
    EXPECT_EQ(copied, c.string);
    EXPECT_TRUE(isWellFormedUTF8(copied));
    EXPECT_EQ(frobjc_arrayCount(c.address), c.arrayCount);
    // Left uninitialised; only the returned count is compared.
    uintptr_t elements[8];
    EXPECT_EQ(frobjc_arrayContents(c.address, elements, 8), c.elements);

    // The rest only must not fault.
    (void)frobjc_stringLength(c.address);
    (void)frobjc_dateContents(c.address);
    (void)frobjc_numberAsFloat(c.address);
    (void)frobjc_numberAsInteger(c.address);
    (void)frobjc_numberIsFloat(c.address);
    (void)frobjc_className(c.address);
    FRObjCIvar ivars[4];
    (void)frobjc_ivarList(c.address, ivars, 4);
    (void)frobjc_ivarCount(c.address);
    (void)frobjc_ivarNamed(c.address, "a", ivars);
    int64_t value;
    // Indices 0 to 2 reach past the one or two entries of the lists built above.
    for (int i = 0; i < 3; i++) (void)frobjc_ivarValue(c.address, i, &value, sizeof(value));
  }

  // The broken lists give no entries; the intact entries of a list whose later entry is broken
  // stay readable, up to it.
  EXPECT_EQ(frobjc_ivarCount(hugeIvars), 0);
  // Asked through the class directly, the rejected lists count 0.
  EXPECT_EQ(frobjc_ivarCount(flatIvars), 0);
  FRObjCIvar ivars[4];
  EXPECT_EQ(frobjc_ivarList(badFirstIvar, ivars, 4), 0);
  // The second ivar's type string points into the protected page. The instance is Unknown, yet
  // listing stops after the intact first entry, and looking up "b" fails.
  objrt_class* badSecond =
      rt.makeClass("BadSecondIvar", nullptr, makeIvarList({{"a", "q", 8, 8}, {"b", guard, 16, 8}}));
  EXPECT_EQ(frobjc_objectType(instanceOf(badSecond)), FRObjCTypeUnknown);
  EXPECT_EQ(frobjc_ivarList(badSecond, ivars, 4), 1);
  EXPECT_FALSE(frobjc_ivarNamed(badSecond, "b", ivars));
  // Stored lengths are reported as read, however large: 2^40 stays 2^40, while -5 reads as 0.
  EXPECT_EQ(frobjc_stringLength(hugeOverShort), int64_t(1) << 40);
  EXPECT_EQ(frobjc_stringLength(negativeLength), 0);
  EXPECT_TRUE(std::isnan(frobjc_numberAsFloat(cutNumber)));
}
