// Memory objects written in-process through a writer table into memory: what each kind of address
// is described as, the nesting budget, and the do-not-introspect list under change.
#include "FRCrash/Recording/FRCrashReportMemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReportSettings.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/ObjRTFixture.h"

using fnd::Value;
namespace fx = objrt_fixture;

namespace memtest {
// Polymorphic, with external linkage: its type name is "N7memtest5ShapeE".
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
  long tag = 7;
};
}  // namespace memtest

namespace {

// Local to this file: the run time keeps its name as "*N12_GLOBAL__N_16CircleE".
struct Circle : memtest::Shape {
  int sides() const override { return 1; }
};

// Not polymorphic; its first word points into the heap.
struct Plain {
  void* data;
};

// ---- A writer table that encodes into a string -------------------------------------------------

struct MemoryWriter {
  FRJSONEncodeContext context;
  FRCrashReportWriter table;
  std::string json;
};

FRJSONEncodeContext* ctx(const FRCrashReportWriter* w) {
  return static_cast<FRJSONEncodeContext*>(w->context);
}

MemoryWriter* makeWriter() {
  auto* m = new MemoryWriter();
  memset(&m->table, 0, sizeof(m->table));
  m->table.context = &m->context;
  m->table.addBooleanElement = [](const FRCrashReportWriter* w, const char* n, bool v) {
    frjson_addBooleanElement(ctx(w), n, v);
  };
  m->table.addFloatingPointElement = [](const FRCrashReportWriter* w, const char* n, double v) {
    frjson_addFloatingPointElement(ctx(w), n, v);
  };
  m->table.addIntegerElement = [](const FRCrashReportWriter* w, const char* n, int64_t v) {
    frjson_addIntegerElement(ctx(w), n, v);
  };
  m->table.addUIntegerElement = [](const FRCrashReportWriter* w, const char* n, uint64_t v) {
    frjson_addIntegerElement(ctx(w), n, int64_t(v));
  };
  m->table.addStringElement = [](const FRCrashReportWriter* w, const char* n, const char* v) {
    frjson_addStringElement(ctx(w), n, v, FRJSON_SIZE_AUTOMATIC);
  };
  m->table.beginObject = [](const FRCrashReportWriter* w, const char* n) {
    frjson_beginObject(ctx(w), n);
  };
  m->table.endContainer = [](const FRCrashReportWriter* w) { frjson_endContainer(ctx(w)); };
  frjson_beginEncode(
      &m->context, false,
      [](const char* data, int length, void* user) {
        static_cast<std::string*>(user)->append(data, size_t(length));
        return int(FRJSON_OK);
      },
      &m->json);
  frjson_beginObject(&m->context, nullptr);
  return m;
}

// The top-level object with whatever the call wrote into it.
template <typename Write>
Value written(Write write) {
  std::unique_ptr<MemoryWriter> m(makeWriter());
  write(&m->table);
  frjson_endEncode(&m->context);
  Value v = FRJSONCodec::decode(m->json.data(), m->json.size(), 0);
  EXPECT_FALSE(v.isNone()) << m->json;
  return v;
}

Value describe(uintptr_t address) {
  return written([&](const FRCrashReportWriter* w) { frcrmem_writeMemoryObject(w, "m", address); })
      .get("m");
}

// None when the address is not notable.
Value describeIfNotable(uintptr_t address) {
  return written([&](const FRCrashReportWriter* w) { frcrmem_writeIfNotable(w, "m", address); })
      .get("m");
}

template <typename T>
uintptr_t addr(const T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.entries()) keys.push_back(key);
  return keys;
}

// ---- Plain strings and non-objects
// ---------------------------------------------------------------

TEST(MemoryObject, PlainStringsSmallIntegersAndNull) {
  struct Case {
    const char* bytes;  // NUL-terminated, copied into a 600-byte zeroed buffer
    const char* type;   // "string" (with value below), or nullptr: not notable, "unknown" anyway
    const char* value;
  } const cases[] = {
      {"Hello", "string", "Hello"},
      {"abc", nullptr, nullptr},
      {"tab\tline\nreturn\r", "string", "tab\tline\nreturn\r"},
      {"bell\x07here", nullptr, nullptr},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "string",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"stray\x80here", nullptr, nullptr},
      {"cut \xE2\x82", nullptr, nullptr},
      {"byte \xFE here", nullptr, nullptr},
      // Sequences the test lets through that are no UTF-8 reach the report as '?'.
      {"five \xF8\x88\x80\x80\x80 byte", "string", "five ????? byte"},
      {"over \xC0\x80long", "string", "over ??long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* buffer = static_cast<char*>(fx::allocate(600));
    strcpy(buffer, c.bytes);
    Value notable = describeIfNotable(addr(buffer));
    Value any = describe(addr(buffer));
    if (c.type == nullptr) {
      EXPECT_TRUE(notable.isNone()) << notable.description();
      EXPECT_EQ(any["type"].string(), "unknown");
      EXPECT_TRUE(any.get("value").isNone());
    } else {
      EXPECT_EQ(notable["type"].string(), "string");
      EXPECT_EQ(notable["value"].string(), c.value);
      EXPECT_EQ(uintptr_t(notable["address"].integerValue()), addr(buffer));
      EXPECT_EQ(any, notable);
    }
  }

  // 500 bytes must be readable: a string right before an unreadable page is not taken.
  long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<char*>(
      mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, size_t(page), PROT_NONE), 0);
  strcpy(pages + page - 100, "near the end");
  EXPECT_TRUE(describeIfNotable(addr(pages + page - 100)).isNone());
  EXPECT_EQ(describe(addr(pages + page - 100))["type"].string(), "unknown");
  EXPECT_EQ(describe(addr(pages + page))["type"].string(), "unknown");  // unreadable
  munmap(pages, size_t(page) * 2);

  // Small integers (odd ones would be tagged pointers with a payload of 0), non-canonical words and
  // 0 are not notable; 0 itself is a null pointer.
  for (uintptr_t word : {uintptr_t(5), uintptr_t(7), uintptr_t(0x10), uintptr_t(0xFFFF800000001000),
                         uintptr_t(0x0000800000000000)}) {
    EXPECT_TRUE(describeIfNotable(word).isNone()) << word;
  }
  EXPECT_TRUE(describeIfNotable(0).isNone());
  Value null = describe(0);
  EXPECT_EQ(keysOf(null), (std::vector<std::string>{"address", "type"}));
  EXPECT_EQ(null["type"].string(), "null_pointer");
}

// ---- C++ objects
// ---------------------------------------------------------------------------------

TEST(MemoryObject, PolymorphicCppObjectsAreNamedByTheirMangledType) {
  auto shape = std::make_unique<memtest::Shape>();
  auto circle = std::make_unique<Circle>();
  memtest::Shape* circleAsShape = circle.get();
  struct Case {
    uintptr_t address;
    const char* className;
  } const cases[] = {
      {addr(shape.get()), "N7memtest5ShapeE"},
      {addr(circleAsShape), "N12_GLOBAL__N_16CircleE"},  // the run time's '*' left out
  };
  for (const Case& c : cases) {
    Value object = describeIfNotable(c.address);
    EXPECT_EQ(keysOf(object), (std::vector<std::string>{"address", "type", "class"}));
    EXPECT_EQ(object["type"].string(), "cpp_object");
    EXPECT_EQ(object["class"].string(), c.className);
    EXPECT_EQ(describe(c.address), object);
  }

  // Not polymorphic: the first word points at heap data, not at a virtual table.
  Plain plain{fx::allocate(64)};
  EXPECT_TRUE(describeIfNotable(addr(&plain)).isNone());
  // A word that points at a virtual table itself (its first word is code) is no object either.
  uintptr_t vtable = *reinterpret_cast<const uintptr_t*>(shape.get());
  EXPECT_NE(describe(vtable)["type"].string(), "cpp_object");
}

// ---- Objects of the object runtime
// ---------------------------------------------------------------

TEST(MemoryObject, RuntimeObjectsWithContentsAndTheDoNotIntrospectList) {
  fx::Families& f = fx::families();
  auto* thing = static_cast<uintptr_t*>(fx::allocate(32));
  thing[0] = fx::nonPointerIsa(f.thing);
  thing[1] = uintptr_t(-42);
  thing[2] = addr(fx::stringInline("inner title"));
  reinterpret_cast<char*>(thing)[24] = -3;

  Value object = describeIfNotable(addr(thing));
  EXPECT_EQ(object["type"].string(), "objc_object");
  EXPECT_EQ(object["class"].string(), "Thing");
  Value ivars = object["ivars"];
  EXPECT_EQ(keysOf(ivars), (std::vector<std::string>{"count", "title", "flag"}));
  EXPECT_EQ(ivars["count"].integerValue(), -42);
  EXPECT_EQ(ivars["flag"].integerValue(), -3);
  EXPECT_EQ(ivars["title"]["type"].string(), "objc_object");
  EXPECT_EQ(ivars["title"]["class"].string(), "__NSCFString");
  EXPECT_EQ(ivars["title"]["value"].string(), "inner title");

  EXPECT_DOUBLE_EQ(describe(addr(fx::number(OBJRT_NUMBER_DOUBLE, 2.5)))["value"].doubleValue(),
                   2.5);
  EXPECT_DOUBLE_EQ(describe(addr(fx::date(1000.5)))["value"].doubleValue(), 1000.5);
  EXPECT_EQ(describe(addr(fx::url(fx::stringInline("https://quave.example/"))))["value"].string(),
            "https://quave.example/");
  EXPECT_EQ(describeIfNotable(addr(f.thing))["type"].string(), "objc_class");
  EXPECT_EQ(describeIfNotable(addr(f.thing))["class"].string(), "Thing");

  // A tagged pointer without a known class is not notable, and is described by its payload when
  // asked for all the same.
  uintptr_t badTag = (uintptr_t(0x1234) << OBJRT_TAG_PAYLOAD_SHIFT) |
                     (OBJRT_TAG_UNUSED_7 << OBJRT_TAG_SHIFT) | OBJRT_TAGGED_POINTER_BIT;
  EXPECT_TRUE(describeIfNotable(badTag).isNone());
  EXPECT_EQ(describe(badTag)["ivars"]["tagged_payload"].integerValue(), 0x1234);

  const char* list[] = {"Other", nullptr, "Thing"};
  frcrashreport_setDoNotIntrospectClasses(list, 3);
  Value listed = describeIfNotable(addr(thing));
  EXPECT_EQ(keysOf(listed), (std::vector<std::string>{"address", "type", "class"}));
  EXPECT_EQ(listed["class"].string(), "Thing");
  frcrashreport_setDoNotIntrospectClasses(nullptr, 0);
  EXPECT_FALSE(describeIfNotable(addr(thing)).get("ivars").isNone());
}

// An array whose first element is an array, 30 deep: the budget of 15 allows 15 memory objects,
// one inside the other.
TEST(MemoryObject, NestedArraysStopWhenTheBudgetIsUsedUp) {
  uintptr_t inner = addr(fx::stringInline("bottom"));
  for (int i = 0; i < 30; i++) inner = addr(fx::arrayI({inner}));
  Value level = describe(inner);
  int depth = 1;
  while (!level.get("first_object").isNone()) {
    level = level["first_object"];
    depth++;
  }
  EXPECT_EQ(depth, FRCRMEM_BUDGET);
  EXPECT_EQ(level["class"].string(), "__NSArrayI");

  // Ten object ivars use up the budget at once: each is still written as a memory object, but
  // only the first has room for ivars of its own.
  static const char* const names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  std::vector<fx::IvarSpec> specs;
  for (int i = 0; i < 11; i++) specs.push_back({names[i], "@", int32_t(8 + 8 * i), 8});
  fx::Runtime& rt = fx::families().rt;
  objrt_ivar_list* list =
      fx::makeIvarList({specs[0], specs[1], specs[2], specs[3], specs[4], specs[5], specs[6],
                        specs[7], specs[8], specs[9], specs[10]});
  objrt_class* wide = rt.makeClass("Wide", nullptr, list);
  auto* child = static_cast<uintptr_t*>(fx::allocate(32));
  child[0] = fx::isaOf(fx::families().thing);
  child[2] = addr(fx::stringInline("child title"));
  auto* parent = static_cast<uintptr_t*>(fx::allocate(8 + 8 * 11));
  parent[0] = fx::isaOf(wide);
  for (int i = 1; i <= 11; i++) parent[i] = addr(child);
  Value ivars = describe(addr(parent))["ivars"];
  EXPECT_EQ(keysOf(ivars).size(), 10u);  // at most ten
  // 15 - 1 (object) - 1 (ivars) - 10 = 3 left: "a" takes 1 and its ivars 1 + 3.
  EXPECT_EQ(ivars["a"]["ivars"]["title"]["value"].string(), "child title");
  for (const char* name : {"b", "j"}) {
    EXPECT_EQ(keysOf(ivars[name]), (std::vector<std::string>{"address", "type", "class"})) << name;
  }
}

// A report in progress holds the do-not-introspect list it loaded: replacing the list meanwhile
// must not free it under the report.
TEST(MemoryObject, AReplacedClassListStaysIntactWhileAReportReadsIt) {
  const char* first[] = {"FirstSecretClass", "AnotherSecretClass"};
  frcrashreport_setDoNotIntrospectClasses(first, 2);
  FRCrashReportConfiguration* configuration = frcrashreport_configuration();
  __atomic_add_fetch(&configuration->doNotIntrospectClassesReaders, 1, __ATOMIC_SEQ_CST);
  const char* const* seen =
      __atomic_load_n(&configuration->doNotIntrospectClasses, __ATOMIC_SEQ_CST);
  const char* second[] = {"SecondClass"};
  frcrashreport_setDoNotIntrospectClasses(second, 1);
  frcrashreport_setDoNotIntrospectClasses(nullptr, 0);
  EXPECT_STREQ(seen[0], "FirstSecretClass");
  EXPECT_STREQ(seen[1], "AnotherSecretClass");
  EXPECT_EQ(seen[2], nullptr);
  __atomic_sub_fetch(&configuration->doNotIntrospectClassesReaders, 1, __ATOMIC_SEQ_CST);
  // With no reader left, the next change frees what was retired.
  frcrashreport_setDoNotIntrospectClasses(nullptr, 0);
  EXPECT_EQ(__atomic_load_n(&configuration->doNotIntrospectClasses, __ATOMIC_SEQ_CST), nullptr);
}

}  // namespace
