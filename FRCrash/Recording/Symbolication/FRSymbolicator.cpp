#include "FRCrash/Recording/Symbolication/FRSymbolicator.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace {

using BuildIDPrefix = std::array<uint8_t, 16>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, dashes anywhere between them, either case.
std::optional<BuildIDPrefix> parseUUID(const std::string& text) {
  BuildIDPrefix bytes{};
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int v = hexValue(c);
    if (v < 0 || digits == 32) return std::nullopt;
    bytes[digits / 2] = uint8_t(bytes[digits / 2] << 4 | v);
    digits++;
  }
  if (digits != 32) return std::nullopt;
  return bytes;
}

// What a report records of a build-id: its first 16 bytes, zero-padded. Nothing for an empty one.
std::optional<BuildIDPrefix> prefixOf(const uint8_t* bits, size_t length) {
  if (bits == nullptr || length == 0) return std::nullopt;
  BuildIDPrefix prefix{};
  memcpy(prefix.data(), bits, std::min(length, prefix.size()));
  return prefix;
}

std::string uuidText(const BuildIDPrefix& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Opens a regular file for reading. Paths come from reports, which anyone can write: a FIFO or a
// device at the path must neither block the reader nor be read.
int openRegularFile(const std::string& path, struct stat* st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The build-id of an open ELF file, as a report records it.
std::optional<BuildIDPrefix> buildIDOfFile(int fd) {
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) return std::nullopt;
  const void* bits = nullptr;
  ssize_t length = dwelf_elf_gnu_build_id(elf, &bits);
  std::optional<BuildIDPrefix> prefix;
  if (length > 0) prefix = prefixOf(static_cast<const uint8_t*>(bits), size_t(length));
  elf_end(elf);
  return prefix;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The name a debugger shows for a function's DIE: its linkage name where it has one (C++, and C
// functions given an assembler name), else its plain name. Both follow abstract origins.
const char* dieName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* text = dwarf_formstring(&attribute)) return text;
    }
  }
  return dwarf_diename(die);
}

bool hasLinkageName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  return dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute) != nullptr ||
         dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute) != nullptr;
}

// The first address of a function's code: its low pc, or for a function whose code is split into
// parts, the start of the first part listed (the entry).
std::optional<Dwarf_Addr> functionEntry(Dwarf_Die* die) {
  Dwarf_Addr address;
  if (dwarf_entrypc(die, &address) == 0) return address;
  Dwarf_Addr base, start, end;
  if (dwarf_ranges(die, 0, &base, &start, &end) > 0) return start;
  return std::nullopt;
}

// The call site an inlined subroutine's DIE records: the line in the function it was inlined into.
std::optional<FRSourceLocation> callSite(Dwarf_Die* inlined) {
  Dwarf_Attribute attribute;
  Dwarf_Word fileIndex = 0, line = 0, column = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &fileIndex) != 0 ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) != 0) {
    return std::nullopt;
  }
  dwarf_formudata(dwarf_attr(inlined, DW_AT_call_column, &attribute), &column);
  Dwarf_Die cu;
  Dwarf_Files* files = nullptr;
  size_t count = 0;
  if (dwarf_diecu(inlined, &cu, nullptr, nullptr) == nullptr ||
      dwarf_getsrcfiles(&cu, &files, &count) != 0 || fileIndex >= count) {
    return std::nullopt;
  }
  const char* file = dwarf_filesrc(files, fileIndex, nullptr, nullptr);
  if (file == nullptr) return std::nullopt;
  return FRSourceLocation{file, int(line), int(column)};
}

std::optional<FRSourceLocation> lineTableLocation(Dwfl_Module* module, Dwarf_Addr address) {
  Dwfl_Line* line = dwfl_module_getsrc(module, address);
  if (line == nullptr) return std::nullopt;
  int lineNumber = 0, column = 0;
  const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, &column, nullptr, nullptr);
  if (file == nullptr || lineNumber <= 0) return std::nullopt;
  return FRSourceLocation{file, lineNumber, column};
}

struct TableSymbol {
  GElf_Addr address;
  GElf_Xword size;
  std::string name;
};

struct FunctionRange {
  Dwarf_Addr low, high;
  Dwarf_Die die;
};

// Every function with code among the children of parent, looking into namespaces, classes and
// imported units but not into functions.
void collectFunctions(Dwarf_Die* parent, std::vector<FunctionRange>* functions, int depth = 0) {
  Dwarf_Die child;
  if (depth > 64 || dwarf_child(parent, &child) != 0) return;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram: {
        Dwarf_Addr base, start, end;
        for (ptrdiff_t offset = 0;
             (offset = dwarf_ranges(&child, offset, &base, &start, &end)) > 0;) {
          if (start < end) functions->push_back({start, end, child});
        }
        break;
      }
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
      case DW_TAG_module:
        collectFunctions(&child, functions, depth + 1);
        break;
      case DW_TAG_imported_unit: {
        Dwarf_Attribute attribute;
        Dwarf_Die unit;
        if (dwarf_formref_die(dwarf_attr(&child, DW_AT_import, &attribute), &unit) != nullptr) {
          collectFunctions(&unit, functions, depth + 1);
        }
        break;
      }
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The inlined calls under die whose code holds pc, outermost first.
void inlinedChain(Dwarf_Die* die, Dwarf_Addr pc, std::vector<Dwarf_Die>* chain) {
  Dwarf_Die child;
  if (chain->size() > 256 || dwarf_child(die, &child) != 0) return;
  do {
    int tag = dwarf_tag(&child);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_lexical_block &&
        tag != DW_TAG_try_block && tag != DW_TAG_catch_block) {
      continue;
    }
    if (dwarf_haspc(&child, pc) <= 0) continue;
    if (tag == DW_TAG_inlined_subroutine) chain->push_back(child);
    inlinedChain(&child, pc, chain);
    return;
  } while (dwarf_siblingof(&child, &child) == 0);
}

// Entries of the procedure linkage tables, which no symbol table names. Each is called after the
// function whose GOT slot its indirect jump reads, "name@plt", as debuggers call them.
struct PLTEntry {
  GElf_Addr end;
  std::string name;
};

void collectPLTEntries(Elf* elf, std::map<GElf_Addr, PLTEntry>* entries) {
  size_t sectionNames = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &sectionNames) != 0) return;
  std::map<GElf_Addr, std::string> slots;  // GOT slot -> the dynamic symbol it is bound to
  std::vector<Elf_Scn*> tables;
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf, sectionNames, header.sh_name);
    if (name == nullptr) continue;
    if (header.sh_type == SHT_PROGBITS &&
        (strcmp(name, ".plt") == 0 || strcmp(name, ".plt.sec") == 0 ||
         strcmp(name, ".plt.got") == 0)) {
      tables.push_back(section);
      continue;
    }
    if (header.sh_type != SHT_RELA || header.sh_entsize == 0) continue;
    Elf_Scn* symbols = elf_getscn(elf, header.sh_link);
    GElf_Shdr symbolsHeader;
    if (symbols == nullptr || gelf_getshdr(symbols, &symbolsHeader) == nullptr ||
        symbolsHeader.sh_type != SHT_DYNSYM) {
      continue;
    }
    Elf_Data* relocations = elf_getdata(section, nullptr);
    Elf_Data* symbolData = elf_getdata(symbols, nullptr);
    if (relocations == nullptr || symbolData == nullptr) continue;
    for (size_t i = 0; i < header.sh_size / header.sh_entsize; i++) {
      GElf_Rela relocation;
      GElf_Sym symbol;
      if (gelf_getrela(relocations, int(i), &relocation) == nullptr) continue;
      size_t index = GELF_R_SYM(relocation.r_info);
      if (index == 0 || gelf_getsym(symbolData, int(index), &symbol) == nullptr) continue;
      const char* symbolName = elf_strptr(elf, symbolsHeader.sh_link, symbol.st_name);
      if (symbolName != nullptr && *symbolName) slots[relocation.r_offset] = symbolName;
    }
  }
  for (Elf_Scn* section : tables) {
    GElf_Shdr header;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (gelf_getshdr(section, &header) == nullptr || data == nullptr || data->d_buf == nullptr) {
      continue;
    }
    size_t size = header.sh_entsize >= 8 ? header.sh_entsize : 16;
    const uint8_t* bytes = static_cast<const uint8_t*>(data->d_buf);
    for (size_t offset = 0; offset + size <= data->d_size; offset += size) {
      // The entry's "jmp *slot(%rip)" (ff 25, a 32-bit displacement), after an endbr64 or a
      // bnd prefix where there is one.
      for (size_t k = 0; k <= 8 && k + 6 <= size; k++) {
        if (bytes[offset + k] != 0xff || bytes[offset + k + 1] != 0x25) continue;
        int32_t displacement;
        memcpy(&displacement, bytes + offset + k + 2, sizeof displacement);
        GElf_Addr entry = header.sh_addr + offset;
        auto slot = slots.find(entry + k + 6 + GElf_Addr(int64_t(displacement)));
        if (slot != slots.end()) (*entries)[entry] = {entry + size, slot->second + "@plt"};
        break;
      }
    }
  }
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A function template's mangled name encodes its return type, and the demangler prints it first:
// "int uwdemo::relay<int>(int)". A frame is named by the function, as debuggers name it
// ("uwdemo::relay<int>(int)"), so that type is dropped. It is found as the text before the last
// space outside brackets ahead of the parameter list, where the name after that space ends in
// template arguments; spaces that belong to an operator's name ("operator new", "operator< <int>")
// come after the word "operator" and are never taken. A return type that wraps the name (a
// function returning a function pointer) is left as it is.
std::string withoutReturnType(const std::string& demangled) {
  size_t close = demangled.rfind(')');
  if (close == std::string::npos) return demangled;
  size_t open = std::string::npos;
  for (size_t i = close + 1, depth = 0; i-- > 0;) {
    if (demangled[i] == ')') depth++;
    if (demangled[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || open == 0) return demangled;
  size_t split = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < open; i++) {
    char c = demangled[i];
    if (depth == 0 && demangled.compare(i, 8, "operator") == 0 &&
        (i == 0 || !isIdentifierChar(demangled[i - 1])) &&
        (i + 8 >= open || !isIdentifierChar(demangled[i + 8]))) {
      break;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') depth++;
    if (c == '>' || c == ')' || c == ']' || c == '}') depth--;
    if (depth < 0) return demangled;
    if (c == ' ' && depth == 0) split = i;
  }
  if (split == std::string::npos || demangled[open - 1] != '>') return demangled;
  return demangled.substr(split + 1);
}

}  // namespace

std::string FRSymbolicatorDemangle(const std::string& name) {
  // Only symbol names: the demangler also reads type encodings, which would turn "i" into "int".
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result =
      (status == 0 && demangled != nullptr && *demangled) ? withoutReturnType(demangled) : name;
  free(demangled);
  return result;
}

std::optional<std::string> FRSymbolicatorUUIDOfFile(const std::string& path) {
  struct stat st;
  int fd = openRegularFile(path, &st);
  if (fd < 0) return std::nullopt;
  std::optional<BuildIDPrefix> prefix = buildIDOfFile(fd);
  close(fd);
  if (!prefix) return std::nullopt;
  return uuidText(*prefix);
}

struct FRSymbolicator::Impl {
  // One opened image. Images whose file did not match are kept too, without a session, so that a
  // report's every frame in a rebuilt binary costs one stat, not one open.
  struct Image {
    struct stat identity {};
    Dwfl* dwfl = nullptr;
    Dwfl_Module* module = nullptr;
    GElf_Addr headerAddress = 0;  // the link-time address of the ELF header
    // Built at the first lookup: the function symbols of the best symbol table by address, one
    // per address; and the procedure linkage table's entries.
    bool indexed = false;
    std::vector<TableSymbol> symbols;
    // Per entry of symbols, the highest end of any sized symbol up to it: a lookup walks back
    // only while some symbol before could still hold the address.
    std::vector<GElf_Addr> reach;
    std::map<GElf_Addr, PLTEntry> pltEntries;
    // Per compilation unit (by the offset of its DIE), the code ranges of its functions, built
    // at the unit's first lookup: one walk of a unit's DIEs instead of one per frame.
    std::map<Dwarf_Off, std::vector<FunctionRange>> functions;
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
      if (dwfl != nullptr) dwfl_end(dwfl);
    }
  };

  static constexpr size_t kMaximumOpenImages = 256;
  std::string debugDirectory;
  Dwfl_Callbacks callbacks{};
  std::mutex mutex;
  std::map<std::pair<std::string, BuildIDPrefix>, std::unique_ptr<Image>> images;

  explicit Impl(std::string directory) : debugDirectory(std::move(directory)) {
    callbacks.find_elf = dwfl_build_id_find_elf;
    callbacks.find_debuginfo = &Impl::findDebugInfo;
    callbacks.section_address = dwfl_offline_section_address;
  }
  ~Impl() { images.clear(); }

  // The separate debug file: DIR/.build-id/xx/yyyy.debug, else the file the image's debug link
  // names, beside the image, in its .debug folder or under DIR. Whichever it is must carry the
  // image's whole build-id. Nothing is fetched from the network: reading a report never waits on
  // it.
  static int findDebugInfo(Dwfl_Module* module, void** userdata, const char* moduleName,
                           Dwarf_Addr base, const char* fileName, const char* debugLink,
                           GElf_Word debugLinkCRC, char** debugFileName) {
    Impl* self = static_cast<Impl*>(*userdata);
    const unsigned char* bits = nullptr;
    GElf_Addr noteAddress;
    int length = dwfl_module_build_id(module, &bits, &noteAddress);
    if (self == nullptr || length < 2) return -1;
    std::vector<std::string> candidates;
    static const char kDigits[] = "0123456789abcdef";
    std::string byID = self->debugDirectory + "/.build-id/";
    for (int i = 0; i < length; i++) {
      byID += kDigits[bits[i] >> 4];
      byID += kDigits[bits[i] & 15];
      if (i == 0) byID += '/';
    }
    candidates.push_back(byID + ".debug");
    if (debugLink != nullptr && *debugLink && strchr(debugLink, '/') == nullptr &&
        fileName != nullptr && fileName[0] == '/') {
      std::string directory(fileName, strrchr(fileName, '/'));
      candidates.push_back(directory + "/" + debugLink);
      candidates.push_back(directory + "/.debug/" + debugLink);
      candidates.push_back(self->debugDirectory + directory + "/" + debugLink);
    }
    for (const std::string& path : candidates) {
      struct stat st;
      int fd = fileName != nullptr && path == fileName ? -1 : openRegularFile(path, &st);
      if (fd < 0) continue;
      Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
      const void* debugBits = nullptr;
      ssize_t debugLength = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &debugBits) : -1;
      bool matches = debugLength == length && memcmp(debugBits, bits, size_t(length)) == 0;
      if (elf != nullptr) elf_end(elf);
      if (matches) {
        *debugFileName = strdup(path.c_str());
        return fd;
      }
      close(fd);
    }
    return -1;
  }

  // Opens the file at path as one module placed at its link-time addresses, so that one session
  // serves every report whatever the image's load address was. Nothing unless the file's build-id
  // is the recorded one.
  std::unique_ptr<Image> open(const std::string& path, const BuildIDPrefix& recorded) {
    auto image = std::make_unique<Image>();
    int fd = openRegularFile(path, &image->identity);
    if (fd < 0) return nullptr;
    std::optional<BuildIDPrefix> actual = buildIDOfFile(fd);
    if (!actual || *actual != recorded) {
      close(fd);
      return image;
    }
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) {
      close(fd);
      return image;
    }
    dwfl_report_begin(dwfl);
    // On success the session owns the descriptor; on failure it stays ours.
    Dwfl_Module* module = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), fd, 0, true);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module == nullptr) {
      close(fd);
      dwfl_end(dwfl);
      return image;
    }
    // The callbacks' user data is per module: it carries the debug directory.
    void** userdata = nullptr;
    dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (userdata != nullptr) *userdata = this;

    Dwarf_Addr bias = 0;
    Elf* elf = dwfl_module_getelf(module, &bias);
    size_t count = 0;
    bool haveHeader = false;
    if (elf != nullptr && elf_getphdrnum(elf, &count) == 0) {
      GElf_Off lowestOffset = 0;
      for (size_t i = 0; i < count; i++) {
        GElf_Phdr phdr;
        if (gelf_getphdr(elf, int(i), &phdr) == nullptr || phdr.p_type != PT_LOAD) continue;
        if (!haveHeader || phdr.p_offset < lowestOffset) {
          // Where the file's first byte lies in the segment that maps it (or would).
          image->headerAddress = phdr.p_vaddr - phdr.p_offset + bias;
          lowestOffset = phdr.p_offset;
          haveHeader = true;
        }
      }
    }
    if (!haveHeader) {
      dwfl_end(dwfl);
      return image;
    }
    image->dwfl = dwfl;
    image->module = module;
    return image;
  }

  Image* imageFor(const FRSymbolicatorImage& recorded) {
    std::optional<BuildIDPrefix> buildID = parseUUID(recorded.uuid);
    if (!buildID || *buildID == BuildIDPrefix{}) return nullptr;
    struct stat st;
    if (stat(recorded.path.c_str(), &st) != 0) return nullptr;
    auto key = std::make_pair(recorded.path, *buildID);
    auto found = images.find(key);
    // A file changed under the same path since it was opened is looked at afresh.
    if (found != images.end() && !sameFile(found->second->identity, st)) {
      images.erase(found);
      found = images.end();
    }
    if (found == images.end()) {
      // Each open image holds descriptors and mappings; reports of many builds must not run the
      // process out of them. A report's own images stay far below the bound.
      if (images.size() >= kMaximumOpenImages) images.clear();
      std::unique_ptr<Image> image = open(recorded.path, *buildID);
      if (image == nullptr) return nullptr;
      found = images.emplace(key, std::move(image)).first;
    }
    return found->second->module != nullptr ? found->second.get() : nullptr;
  }

  // Among the function symbols at one address (aliases, common in libc), the last name in byte
  // order is the one debuggers show ("clone3" beside "__clone3"); the same keeps names comparable.
  static void index(Image& image) {
    image.indexed = true;
    int count = dwfl_module_getsymtab(image.module);
    std::map<GElf_Addr, TableSymbol> symbols;
    for (int i = 1; i < count; i++) {
      GElf_Sym symbol;
      GElf_Addr address = 0;
      GElf_Word section = 0;
      Elf* elf = nullptr;
      const char* name =
          dwfl_module_getsym_info(image.module, i, &symbol, &address, &section, &elf, nullptr);
      int type = GELF_ST_TYPE(symbol.st_info);
      if (name == nullptr || !*name || section == SHN_UNDEF || section >= SHN_LORESERVE) continue;
      if (type == STT_NOTYPE) {
        // Labels of assembler code that were never given a type still name code.
        GElf_Shdr header;
        Elf_Scn* scn = elf != nullptr ? elf_getscn(elf, section) : nullptr;
        if (scn == nullptr || gelf_getshdr(scn, &header) == nullptr ||
            !(header.sh_flags & SHF_EXECINSTR)) {
          continue;
        }
      } else if (type != STT_FUNC && type != STT_GNU_IFUNC) {
        continue;
      }
      auto [entry, added] =
          symbols.try_emplace(address, TableSymbol{address, symbol.st_size, name});
      if (!added) {
        if (entry->second.name < name) entry->second.name = name;
        entry->second.size = std::max(entry->second.size, GElf_Xword(symbol.st_size));
      }
    }
    image.symbols.reserve(symbols.size());
    image.reach.reserve(symbols.size());
    GElf_Addr reach = 0;
    for (auto& [address, symbol] : symbols) {
      if (symbol.size != 0) reach = std::max(reach, address + symbol.size);
      image.reach.push_back(reach);
      image.symbols.push_back(std::move(symbol));
    }
    Dwarf_Addr bias = 0;
    collectPLTEntries(dwfl_module_getelf(image.module, &bias), &image.pltEntries);
  }

  // The symbol of the table that names the address, as the crash path and debuggers take it: the
  // nearest one whose size holds it. A symbol that ends before the address names nothing (a
  // static function after an exported one, in a table of exported names only). A symbol without
  // a size (assembler code that declares none) names the address when it is the nearest of all
  // and no sized one holds it.
  static const TableSymbol* tableSymbolAt(const Image& image, Dwarf_Addr address) {
    auto after = std::upper_bound(
        image.symbols.begin(), image.symbols.end(), address,
        [](Dwarf_Addr value, const TableSymbol& symbol) { return value < symbol.address; });
    if (after == image.symbols.begin()) return nullptr;
    size_t nearest = size_t(after - image.symbols.begin()) - 1;
    for (size_t i = nearest + 1; i-- > 0 && image.reach[i] > address;) {
      const TableSymbol& symbol = image.symbols[i];
      if (symbol.size != 0 && address - symbol.address < symbol.size) return &symbol;
    }
    return image.symbols[nearest].size == 0 ? &image.symbols[nearest] : nullptr;
  }

  // The function of compilation unit cu whose code holds pc.
  static std::optional<Dwarf_Die> functionAt(Image& image, Dwarf_Die* cu, Dwarf_Addr pc) {
    auto [unit, added] = image.functions.try_emplace(dwarf_dieoffset(cu));
    std::vector<FunctionRange>& functions = unit->second;
    if (added) {
      collectFunctions(cu, &functions);
      std::sort(functions.begin(), functions.end(),
                [](const FunctionRange& a, const FunctionRange& b) { return a.low < b.low; });
    }
    auto after =
        std::upper_bound(functions.begin(), functions.end(), pc,
                         [](Dwarf_Addr value, const FunctionRange& f) { return value < f.low; });
    if (after == functions.begin()) return std::nullopt;
    // Ranges of nested or overlapping functions are rare; look back past a few.
    for (auto f = std::prev(after), last = f; last - f < 8; --f) {
      if (pc < f->high) return f->die;
      if (f == functions.begin()) break;
    }
    return std::nullopt;
  }

  std::optional<FRSymbolicatedFrame> symbolicate(Image& image, Dwarf_Addr address,
                                                 Dwarf_Addr originalAddress, bool withInlined) {
    Dwfl_Module* module = image.module;
    if (dwfl_addrmodule(image.dwfl, address) != module) return std::nullopt;

    if (!image.indexed) index(image);
    FRSymbolicatedFrame frame;
    auto plt = image.pltEntries.upper_bound(address);
    if (plt != image.pltEntries.begin() && address < std::prev(plt)->second.end) {
      --plt;
      frame.symbolName = frame.demangledName = plt->second.name;
      frame.symbolAddress = plt->first;
      return frame;
    }
    std::optional<Dwarf_Addr> start;

    const TableSymbol* table = tableSymbolAt(image, address);
    if (table != nullptr) {
      frame.symbolName = table->name;
      start = table->address;
    }

    // Debug information, where there is some, names the function as a debugger does (the
    // function a cold part was split from, the internal name of an aliased function) and knows
    // what was inlined.
    std::optional<FRSourceLocation> innermost = lineTableLocation(module, address);
    frame.location = innermost;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias);
    Dwarf_Addr pc = address - bias;
    std::optional<Dwarf_Die> function = cu != nullptr ? functionAt(image, cu, pc) : std::nullopt;
    if (function) {
      // Innermost last: the inlined calls whose code holds the address.
      std::vector<Dwarf_Die> chain;
      inlinedChain(&*function, pc, &chain);
      std::optional<FRSourceLocation> location = innermost;
      for (auto inlined = chain.rbegin(); inlined != chain.rend(); ++inlined) {
        if (withInlined) {
          FRInlinedFrame frameOfInlined;
          const char* name = dieName(&*inlined);
          frameOfInlined.symbolName = name != nullptr ? name : "";
          frameOfInlined.demangledName = FRSymbolicatorDemangle(frameOfInlined.symbolName);
          frameOfInlined.location = location;
          frame.inlinedFrames.push_back(std::move(frameOfInlined));
        }
        location = callSite(&*inlined);
      }
      frame.location = location;

      // The assembler's functions are its symbols over again; debuggers name them by the table.
      bool assembler = dwarf_srclang(cu) == DW_LANG_Mips_Assembler;
      const char* name = assembler ? nullptr : dieName(&*function);
      std::optional<Dwarf_Addr> entry = functionEntry(&*function);
      if (entry) *entry += bias;
      // A symbol of the table that is this very function: at its entry, or holding the address.
      bool tableHasIt = table != nullptr && ((entry && table->address == *entry) ||
                                             address - table->address < table->size);
      if (name != nullptr && *name && !hasLinkageName(&*function) && tableHasIt &&
          frame.symbolName.rfind("_Z", 0) == 0) {
        // The debug information names a C++ function without a linkage name (one that is local
        // to its file) by its bare name; the table's mangled name says whose it is.
      } else if (name != nullptr && *name) {
        frame.symbolName = name;
        if (entry && *entry <= address) start = *entry;
      }
    }

    if (frame.symbolName.empty() || !start || *start > originalAddress) return std::nullopt;
    frame.demangledName = FRSymbolicatorDemangle(frame.symbolName);
    frame.symbolAddress = *start;
    return frame;
  }
};

FRSymbolicator::FRSymbolicator(std::string debugDirectory)
    : impl_(std::make_unique<Impl>(std::move(debugDirectory))) {}

FRSymbolicator::~FRSymbolicator() = default;

std::optional<FRSymbolicatedFrame> FRSymbolicator::symbolicate(const FRSymbolicatorImage& image,
                                                               uint64_t instructionAddress,
                                                               bool isCrashedFrame,
                                                               bool withInlinedFrames) {
  if (!isCrashedFrame && instructionAddress == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Image* opened = impl_->imageFor(image);
  if (opened == nullptr) return std::nullopt;
  // Run-time addresses are the link-time ones moved by the image's slide.
  uint64_t slide = image.loadAddress - opened->headerAddress;
  uint64_t address = instructionAddress - slide;
  uint64_t lookup = isCrashedFrame ? address : address - 1;
  std::optional<FRSymbolicatedFrame> frame =
      impl_->symbolicate(*opened, lookup, address, withInlinedFrames);
  if (frame) frame->symbolAddress += slide;
  return frame;
}
