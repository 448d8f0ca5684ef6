#include "FRCrash/Recording/Symbolication/FRSymbolicator.h"

#include <dlfcn.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "SymbolicatorFixture.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace {

using testsupport::ScratchDir;

// The image holding address as a crash report records it: path, UUID text, load address, all
// from the crash-time image list.
FRSymbolicatorImage recordedImage(const void* address) {
  Dl_info info{};
  EXPECT_TRUE(frdl_dladdr(uintptr_t(address), &info));
  const uint8_t* bytes = frdl_imageUUID(info.dli_fname, true);
  char text[37] = "";
  if (bytes != nullptr) uuid_unparse_upper(bytes, text);
  return {info.dli_fname, text, uint64_t(uintptr_t(info.dli_fbase))};
}

// What the crash path calls the function holding address, from the dynamic symbol table.
std::string crashTimeName(const void* address) {
  Dl_info info{};
  if (!frdl_dladdr(uintptr_t(address) - 1, &info) || info.dli_sname == nullptr) return "";
  return info.dli_sname;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const void* plus(const void* address, ptrdiff_t offset) {
  return static_cast<const char*>(address) + offset;
}

// The full build-id of an ELF file in lower-case hexadecimal.
std::string buildIDHex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  const void* bits = nullptr;
  ssize_t length = dwelf_elf_gnu_build_id(elf, &bits);
  std::string hex;
  char byte[3];
  for (ssize_t i = 0; i < length; i++) {
    snprintf(byte, sizeof byte, "%02x", static_cast<const uint8_t*>(bits)[i]);
    hex += byte;
  }
  elf_end(elf);
  close(fd);
  return hex;
}

}  // namespace

// A function of the test program itself (a position-independent executable), not exported.
static __attribute__((noinline)) const void* returnAddress() {
  const void* address = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return address;
}

static __attribute__((noinline)) SymbolicatorFixtureFrame mainProgramStatic(int n) {
  const void* address = returnAddress();
  asm volatile("" ::: "memory");
  return {reinterpret_cast<const void*>(&mainProgramStatic), address, __LINE__ - 2 + n};
}

TEST(FRSymbolicator, NamesStaticHiddenAndExportedFunctionsWithTheirSourceLines) {
  struct Case {
    const char* name;
    SymbolicatorFixtureFrame frame;
    const char* demangled;
    bool exported;
    const char* file;
  };
  static volatile int zero = 0;
  const Case cases[] = {
      {"exported", symbolicator_fixture_exported(), "exportedNeighbour", true,
       "SymbolicatorFixture.cpp"},
      {"static", symbolicator_fixture_static(), "staticLeaf", false, "SymbolicatorFixture.cpp"},
      {"hidden", symbolicator_fixture_hidden(), "hiddenLeaf", false, "SymbolicatorFixture.cpp"},
      {"C++ static in a namespace", symbolicator_fixture_cpp(), "fixture::leaf(int)", false,
       "SymbolicatorFixture.cpp"},
      {"C++ function template, named without its return type", symbolicator_fixture_template(),
       "fixture::relay<int>(int)", true, "SymbolicatorFixture.cpp"},
      {"static in the main program", mainProgramStatic(zero), "mainProgramStatic(int)", false,
       "FRSymbolicator_test.cpp"},
  };
  FRSymbolicator symbolicator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FRSymbolicatorImage image = recordedImage(c.frame.function);
    ASSERT_FALSE(image.uuid.empty());
    if (!c.exported) {
      // What makes the case worth having: the dynamic symbol table names it after a neighbour.
      ASSERT_NE(crashTimeName(c.frame.returnAddress), c.demangled);
    }

    // A return address: the call before it is looked up, on the line that made the call.
    auto frame = symbolicator.symbolicate(image, uint64_t(uintptr_t(c.frame.returnAddress)), false);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->demangledName, c.demangled);
    EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(c.frame.function)));
    ASSERT_TRUE(frame->location.has_value());
    EXPECT_TRUE(endsWith(frame->location->file, c.file)) << frame->location->file;
    EXPECT_EQ(frame->location->line, c.frame.line);
    if (std::string(c.demangled).find('(') != std::string::npos) {
      EXPECT_EQ(frame->symbolName.rfind("_Z", 0), 0u) << "C++ names come mangled too";
    } else {
      EXPECT_EQ(frame->symbolName, c.demangled);
    }

    // The crashed frame's address is the faulting instruction itself: its first byte is in it.
    auto first = symbolicator.symbolicate(image, uint64_t(uintptr_t(c.frame.function)), true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->demangledName, c.demangled);
    // The same address as a return address belongs to whatever lies before the function.
    auto before = symbolicator.symbolicate(image, uint64_t(uintptr_t(c.frame.function)), false);
    if (before) {
      EXPECT_NE(before->demangledName, c.demangled);
    }
  }
}

// Frames are named by function, as debuggers name them: the return type that a function
// template's mangled name carries is left out, and only that.
TEST(FRSymbolicator, DemanglesWithoutTheReturnTypeOfFunctionTemplates) {
  const struct {
    const char* mangled;
    const char* name;
  } cases[] = {
      {"_Z1uIiEjT_", "u<int>(int)"},  // unsigned int u<int>(int)
      {"_Z4makeIiESt6vectorIT_SaIS1_EEv", "make<int>()"},
      {"_ZNSt12_Destroy_auxILb1EE9__destroyIPiEEvT_S3_",
       "std::_Destroy_aux<true>::__destroy<int*>(int*, int*)"},
      {"_ZltIiEb1BIT_ES2_", "operator< <int>(B<int>, B<int>)"},  // bool operator< <int>(...)
      {"_ZN12_GLOBAL__N_15relayIiEET_S1_", "(anonymous namespace)::relay<int>(int)"},
      {"_Z1uIiEjT_.constprop.0", "u<int>(int) [clone .constprop.0]"},
      // No return type to drop.
      {"_ZN1AC2IiEET_", "A::A<int>(int)"},
      {"_ZN6uwdemo6WaiterIiE4waitEi", "uwdemo::Waiter<int>::wait(int)"},
      {"_Znwm", "operator new(unsigned long)"},
      {"_ZN1AcviEv", "A::operator int()"},
      {"_Z2fpIiEPFvcET_", "void (*fp<int>(int))(char)"},  // the return type wraps the name
      {"_Z3usev", "use()"},
      {"main", "main"},
      {"_Znot a name", "_Znot a name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FRSymbolicatorDemangle(c.mangled), c.name) << c.mangled;
  }
}

TEST(FRSymbolicator, InlinedCodeIsNamedAfterTheOuterFunctionAtTheLineOfTheInlinedCall) {
  SymbolicatorFixtureInlined inlined = symbolicator_fixture_inlined();
  FRSymbolicatorImage image = recordedImage(inlined.outer.function);
  uint64_t address = uint64_t(uintptr_t(inlined.outer.returnAddress));
  FRSymbolicator symbolicator;
  for (bool withInlined : {false, true}) {
    SCOPED_TRACE(withInlined ? "with inlined frames" : "physical frame only");
    auto frame = symbolicator.symbolicate(image, address, false, withInlined);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->demangledName, "outerOfInlined");
    EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(inlined.outer.function)));
    ASSERT_TRUE(frame->location.has_value());
    EXPECT_EQ(frame->location->line, inlined.outer.line);
    if (!withInlined) {
      EXPECT_TRUE(frame->inlinedFrames.empty());
      continue;
    }
    ASSERT_EQ(frame->inlinedFrames.size(), 1u);
    const FRInlinedFrame& inner = frame->inlinedFrames[0];
    EXPECT_EQ(inner.demangledName.rfind("inlinedHelper", 0), 0u) << inner.demangledName;
    ASSERT_TRUE(inner.location.has_value());
    EXPECT_EQ(inner.location->line, inlined.innerLine);
    EXPECT_TRUE(endsWith(inner.location->file, "SymbolicatorFixture.cpp"));
  }
}

// _int_malloc is static in libc: the dynamic symbol table calls it after an exported neighbour.
// Its name is only in libc's separate debug file (Debian's libc6-dbg).
TEST(FRSymbolicator, NamesALibcInternalFromTheDebugFileFoundByBuildID) {
  // libc found by a function of its own that no sanitizer replaces (malloc would be the
  // sanitizer's, in the test program).
  FRSymbolicatorImage libc = recordedImage(reinterpret_cast<const void*>(&gnu_get_libc_version));
  const std::string id = buildIDHex(libc.path);
  ASSERT_GT(id.size(), 2u);
  const std::string debugPath =
      "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  if (access(debugPath.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "libc's debug file " << debugPath << " is absent (install libc6-dbg)";
  }

  // Where _int_malloc starts, read from the debug file's own symbol table.
  int fd = open(debugPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  uint64_t value = 0;
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; i++) {
      GElf_Sym symbol;
      if (gelf_getsym(data, int(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
      if (name != nullptr && strcmp(name, "_int_malloc") == 0) value = symbol.st_value;
    }
  }
  elf_end(elf);
  close(fd);
  ASSERT_NE(value, 0u) << "no _int_malloc in " << debugPath;

  const void* function = plus(reinterpret_cast<const void*>(uintptr_t(libc.loadAddress)), value);
  ASSERT_NE(crashTimeName(plus(function, 9)), "_int_malloc");
  FRSymbolicator symbolicator;
  for (bool crashed : {true, false}) {
    auto frame = symbolicator.symbolicate(libc, uint64_t(uintptr_t(function)) + 9, crashed);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->symbolName, "_int_malloc");
    EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(function)));
    ASSERT_TRUE(frame->location.has_value());
    EXPECT_TRUE(endsWith(frame->location->file, "malloc.c")) << frame->location->file;
  }
}

// A stripped image (dynamic symbols only) is named from its separate debug file wherever the
// build-id or its debug link puts it, and from no file that carries another build-id.
TEST(FRSymbolicator, StrippedImageIsNamedFromItsDebugFile) {
  SymbolicatorFixtureFrame leaf = symbolicator_fixture_static();
  const FRSymbolicatorImage recorded = recordedImage(leaf.function);
  ASSERT_EQ(FRSymbolicatorUUIDOfFile(recorded.path), recorded.uuid);
  ASSERT_EQ(FRSymbolicatorUUIDOfFile(FIXTURE_STRIPPED_PATH), recorded.uuid)
      << "stripping keeps the build-id";
  const std::string id = buildIDHex(FIXTURE_DEBUG_PATH);
  ASSERT_EQ(id.size(), 40u);
  const std::string byID = ".build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  const uint64_t address = uint64_t(uintptr_t(leaf.returnAddress));

  struct Case {
    const char* name;
    const char* debugFile;  // where the debug file goes, under debug/ or beside the image (lib/)
    const char* source;     // what is put there
    bool named;
  };
  const Case cases[] = {
      {"no debug file", nullptr, nullptr, false},
      {"by build-id under the debug directory", "debug/BYID", FIXTURE_DEBUG_PATH, true},
      {"by debug link, beside the image", "lib/symbolicator_fixture.debug", FIXTURE_DEBUG_PATH,
       true},
      {"by debug link, in .debug beside the image", "lib/.debug/symbolicator_fixture.debug",
       FIXTURE_DEBUG_PATH, true},
      {"another binary under the build-id", "debug/BYID", "/proc/self/exe", false},
      {"another binary under the debug link", "lib/symbolicator_fixture.debug", "/proc/self/exe",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.file("lib"));
    FRSymbolicatorImage image = recorded;
    image.path = scratch.file("lib/fixture.so");
    std::filesystem::copy_file(FIXTURE_STRIPPED_PATH, image.path);
    if (c.debugFile != nullptr) {
      std::string target = c.debugFile;
      if (target == "debug/BYID") target = "debug/" + byID;
      std::filesystem::create_directories(
          std::filesystem::path(scratch.file(target)).parent_path());
      std::filesystem::copy_file(c.source, scratch.file(target));
    }
    FRSymbolicator symbolicator(scratch.file("debug"));
    auto frame = symbolicator.symbolicate(image, address, false);
    if (!c.named) {
      if (frame) {
        EXPECT_NE(frame->symbolName, "staticLeaf");
      }
      // Names that share an address: the last in byte order, as a debugger shows it.
      const void* aliased = symbolicator_fixture_alias_a();
      frame = symbolicator.symbolicate(image, uint64_t(uintptr_t(aliased)), true);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->symbolName, "symbolicator_fixture_alias_b");
      continue;
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->symbolName, "staticLeaf");
    EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(leaf.function)));
    ASSERT_TRUE(frame->location.has_value());
    EXPECT_EQ(frame->location->line, leaf.line);
  }
}

// The nearest function symbol at or below a link-time address in the dynamic symbol table of an
// ELF file: its start and size.
std::pair<uint64_t, uint64_t> nearestDynamicSymbol(const std::string& path, uint64_t address) {
  std::pair<uint64_t, uint64_t> nearest{0, 0};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nearest;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNSYM) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; i++) {
      GElf_Sym symbol;
      if (gelf_getsym(data, int(i), &symbol) == nullptr || symbol.st_shndx == SHN_UNDEF ||
          GELF_ST_TYPE(symbol.st_info) != STT_FUNC) {
        continue;
      }
      if (symbol.st_value <= address && symbol.st_value >= nearest.first) {
        nearest = {symbol.st_value, symbol.st_size};
      }
    }
  }
  elf_end(elf);
  close(fd);
  return nearest;
}

// With the dynamic symbol table alone, the nearest symbol below a static function is an exported
// one that ends before it. A debugger names no function there, and neither does the crash path:
// a symbol names only the addresses inside its size.
TEST(FRSymbolicator, AnAddressPastTheEndOfTheNearestSymbolHasNoName) {
  const FRSymbolicatorImage recorded = recordedImage(symbolicator_fixture_static().function);
  ScratchDir scratch;
  FRSymbolicatorImage image = recorded;
  image.path = scratch.file("fixture.so");
  std::filesystem::copy_file(FIXTURE_STRIPPED_PATH, image.path);
  FRSymbolicator symbolicator(scratch.file("no-debug-files"));

  for (SymbolicatorFixtureFrame leaf :
       {symbolicator_fixture_static(), symbolicator_fixture_hidden()}) {
    uint64_t address = uint64_t(uintptr_t(leaf.returnAddress));
    auto [start, size] = nearestDynamicSymbol(image.path, address - 1 - image.loadAddress);
    ASSERT_NE(start, 0u);
    ASSERT_LE(start + size, address - 1 - image.loadAddress) << "the symbol ends before it";
    EXPECT_FALSE(symbolicator.symbolicate(image, address, false).has_value());
    EXPECT_FALSE(symbolicator.symbolicate(image, uint64_t(uintptr_t(leaf.function)), true));
  }
  // Inside its size, the exported function is named as before.
  SymbolicatorFixtureFrame exported = symbolicator_fixture_exported();
  auto frame = symbolicator.symbolicate(image, uint64_t(uintptr_t(exported.returnAddress)), false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->symbolName, "exportedNeighbour");
  EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(exported.function)));
}

// A frame inside a PLT entry (a thread caught on its way into another library) has no symbol of
// its own; it is named after the function the entry jumps to.
TEST(FRSymbolicator, NamesProcedureLinkageTableEntriesAfterTheirTarget) {
  const uint8_t* returnAddress = static_cast<const uint8_t*>(symbolicator_fixture_plt_call());
  ASSERT_EQ(returnAddress[-5], 0xe8) << "a direct call with a 32-bit displacement";
  int32_t displacement;
  memcpy(&displacement, returnAddress - 4, sizeof displacement);
  const void* entry = returnAddress + displacement;
  ASSERT_NE(entry, reinterpret_cast<const void*>(&symbolicator_fixture_plt_callee));

  FRSymbolicator symbolicator;
  FRSymbolicatorImage image = recordedImage(entry);
  for (int offset : {0, 4, 11}) {
    auto frame = symbolicator.symbolicate(image, uint64_t(uintptr_t(entry)) + offset, true);
    ASSERT_TRUE(frame.has_value()) << offset;
    EXPECT_EQ(frame->symbolName, "symbolicator_fixture_plt_callee@plt");
    EXPECT_EQ(frame->symbolAddress, uint64_t(uintptr_t(entry)));
  }
}

// Whatever the report says, the file at the path must be the very binary that crashed; a report
// is untrusted input, so odd paths must neither block nor be read.
TEST(FRSymbolicator, AnswersNothingUnlessTheFileIsTheRecordedBinaryAndHoldsTheAddress) {
  SymbolicatorFixtureFrame leaf = symbolicator_fixture_static();
  const FRSymbolicatorImage recorded = recordedImage(leaf.function);
  const uint64_t address = uint64_t(uintptr_t(leaf.returnAddress));
  ScratchDir scratch;
  ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  testsupport::writeFile(scratch.file("text"), "not an image\n");
  std::filesystem::copy_file(recorded.path, scratch.file("copy.so"));
  std::string otherUUID = recorded.uuid;
  otherUUID[0] = otherUUID[0] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::function<void(FRSymbolicatorImage&, uint64_t&)> change;
  };
  const Case cases[] = {
      {"the recorded binary", [](auto&, auto&) {}},
      {"another build-id", [&](auto& image, auto&) { image.uuid = otherUUID; }},
      {"no build-id recorded", [](auto& image, auto&) { image.uuid = ""; }},
      {"an all-zero build-id",
       [](auto& image, auto&) { image.uuid = "00000000-0000-0000-0000-000000000000"; }},
      {"an unreadable build-id", [](auto& image, auto&) { image.uuid = "not-a-uuid"; }},
      {"a missing file", [&](auto& image, auto&) { image.path = scratch.file("missing"); }},
      {"a directory", [&](auto& image, auto&) { image.path = scratch.path(); }},
      {"a FIFO", [&](auto& image, auto&) { image.path = scratch.file("fifo"); }},
      {"a text file", [&](auto& image, auto&) { image.path = scratch.file("text"); }},
      {"an address below the image", [](auto& image, auto& a) { a = image.loadAddress - 4096; }},
      {"an address far above the image", [](auto&, auto& a) { a += uint64_t(1) << 40; }},
      {"address zero", [](auto&, auto& a) { a = 0; }},
  };
  FRSymbolicator symbolicator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FRSymbolicatorImage image = recorded;
    uint64_t at = address;
    c.change(image, at);
    bool expected = std::string(c.name) == "the recorded binary";
    EXPECT_EQ(symbolicator.symbolicate(image, at, false).has_value(), expected);
    EXPECT_EQ(symbolicator.symbolicate(image, at, true).has_value(), expected);
  }

  // Rebuilt since the crash: the same path now holds another binary. The image opened before
  // must not answer for it.
  FRSymbolicatorImage copy = recorded;
  copy.path = scratch.file("copy.so");
  ASSERT_TRUE(symbolicator.symbolicate(copy, address, false).has_value());
  std::filesystem::copy_file("/proc/self/exe", copy.path,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(symbolicator.symbolicate(copy, address, false).has_value());
}

TEST(FRSymbolicator, ToolNamesPipedFramesOnePerLine) {
  SymbolicatorFixtureFrame leaf = symbolicator_fixture_static();
  FRSymbolicatorImage image = recordedImage(leaf.function);
  ScratchDir scratch;
  // An image path with a space in it stays whole.
  std::filesystem::create_directories(scratch.file("with space"));
  std::string spaced = scratch.file("with space/fixture.so");
  std::filesystem::copy_file(image.path, spaced);

  char returnAddress[32], function[32], load[32];
  snprintf(returnAddress, sizeof returnAddress, "0x%llx",
           static_cast<unsigned long long>(uintptr_t(leaf.returnAddress)));
  snprintf(function, sizeof function, "%llu",
           static_cast<unsigned long long>(uintptr_t(leaf.function)));
  snprintf(load, sizeof load, "0x%llx", static_cast<unsigned long long>(image.loadAddress));
  std::string otherUUID = image.uuid;
  otherUUID[0] = otherUUID[0] == '0' ? '1' : '0';
  testsupport::writeFile(
      scratch.file("in"),
      spaced + " " + image.uuid + " " + load + " " + returnAddress + "\n" +             //
          image.path + " " + image.uuid + " " + load + " " + function + " crashed\n" +  //
          image.path + " " + otherUUID + " " + load + " " + returnAddress + "\n" +      //
          "\n" +                                                                        //
          "garbage\n");
  std::string command = std::string(FRSYMBOLICATE_PATH) + " < '" + scratch.file("in") + "' > '" +
                        scratch.file("out") + "' 2> '" + scratch.file("err") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  char functionHex[32];
  snprintf(functionHex, sizeof functionHex, "0x%llx",
           static_cast<unsigned long long>(uintptr_t(leaf.function)));
  char offset[32];
  snprintf(
      offset, sizeof offset, "+0x%llx",
      static_cast<unsigned long long>(uintptr_t(leaf.returnAddress) - uintptr_t(leaf.function)));
  std::string expected;
  expected += std::string(returnAddress) + " staticLeaf" + offset + " ";
  std::string out = testsupport::readFile(scratch.file("out"));
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  EXPECT_TRUE(endsWith(lines[0], "SymbolicatorFixture.cpp:" + std::to_string(leaf.line)))
      << lines[0];
  EXPECT_EQ(lines[1].rfind(std::string(functionHex) + " staticLeaf+0x0 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], std::string(returnAddress) + " ?");
  EXPECT_EQ(lines[3], "?");
  EXPECT_NE(testsupport::readFile(scratch.file("err")).find("line 5"), std::string::npos);
}
