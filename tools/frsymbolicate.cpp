// frsymbolicate: names frames as a crash report records them, from the images' full symbol tables
// and debug information, one line in, one line out, so that scripts can pipe frames through it.
//
//   in:  IMAGEPATH UUID LOADADDR ADDRESS [crashed]
//   out: ADDRESS NAME+OFFSET [FILE:LINE]     or     ADDRESS ?
//
// Numbers are decimal, or hexadecimal with "0x". "crashed" marks the frame whose address is the
// faulting instruction rather than a return address. Output addresses and offsets are hexadecimal.
//
// Options: --inline (a line "ADDRESS NAME (inlined) [FILE:LINE]" before the frame's own line for
// every function inlined at the address, innermost first), --mangled (names as the symbol tables
// spell them), --debug-dir DIR (root of the separate debug files, default /usr/lib/debug),
// --uuid FILE (print the UUID text a report records for FILE and exit).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Recording/Symbolication/FRSymbolicator.h"

namespace {

std::optional<uint64_t> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    uint64_t next = value * (hex ? 16 : 10) + uint64_t(v);
    if (!hex && (value > UINT64_MAX / 10 || next < value)) return std::nullopt;
    value = next;
  }
  return value;
}

// Takes the last whitespace-separated word off line; what stays before it is left in line, so an
// image path keeps any spaces it has.
std::string popWord(std::string& line) {
  size_t end = line.find_last_not_of(" \t\r");
  if (end == std::string::npos) {
    line.clear();
    return "";
  }
  size_t start = line.find_last_of(" \t", end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string word = line.substr(start, end + 1 - start);
  line.erase(start);
  return word;
}

std::string locationText(const std::optional<FRSourceLocation>& location) {
  if (!location) return "";
  return " " + location->file + ":" + std::to_string(location->line);
}

int usage() {
  fprintf(stderr,
          "usage: frsymbolicate [--inline] [--mangled] [--debug-dir DIR] < frames\n"
          "       frsymbolicate --uuid FILE\n"
          "frames: one per line, IMAGEPATH UUID LOADADDR ADDRESS [crashed]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool withInlined = false;
  bool mangled = false;
  std::string debugDirectory = "/usr/lib/debug";
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--inline") {
      withInlined = true;
    } else if (arg == "--mangled") {
      mangled = true;
    } else if (arg == "--debug-dir" && i + 1 < argc) {
      debugDirectory = argv[++i];
    } else if (arg == "--uuid" && i + 1 < argc) {
      std::optional<std::string> uuid = FRSymbolicatorUUIDOfFile(argv[i + 1]);
      if (!uuid) {
        fprintf(stderr, "frsymbolicate: %s: no build-id\n", argv[i + 1]);
        return 1;
      }
      printf("%s\n", uuid->c_str());
      return 0;
    } else {
      return usage();
    }
  }

  FRSymbolicator symbolicator(debugDirectory);
  std::string line;
  int lineNumber = 0;
  while (std::getline(std::cin, line)) {
    lineNumber++;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string rest = line;
    std::string last = popWord(rest);
    bool crashed = last == "crashed";
    std::optional<uint64_t> address = parseNumber(crashed ? popWord(rest) : last);
    std::optional<uint64_t> loadAddress = parseNumber(popWord(rest));
    std::string uuid = popWord(rest);
    size_t pathEnd = rest.find_last_not_of(" \t");
    size_t pathStart = rest.find_first_not_of(" \t");
    if (!address || !loadAddress || uuid.empty() || pathEnd == std::string::npos) {
      fprintf(stderr, "frsymbolicate: line %d: expected IMAGEPATH UUID LOADADDR ADDRESS\n",
              lineNumber);
      printf("?\n");
      fflush(stdout);
      continue;
    }
    FRSymbolicatorImage image{rest.substr(pathStart, pathEnd + 1 - pathStart), uuid, *loadAddress};
    std::optional<FRSymbolicatedFrame> frame =
        symbolicator.symbolicate(image, *address, crashed, withInlined);
    if (!frame) {
      printf("0x%" PRIx64 " ?\n", *address);
    } else {
      for (const FRInlinedFrame& inlined : frame->inlinedFrames) {
        const std::string& name = mangled ? inlined.symbolName : inlined.demangledName;
        printf("0x%" PRIx64 " %s (inlined)%s\n", *address, name.c_str(),
               locationText(inlined.location).c_str());
      }
      const std::string& name = mangled ? frame->symbolName : frame->demangledName;
      printf("0x%" PRIx64 " %s+0x%" PRIx64 "%s\n", *address, name.c_str(),
             *address - frame->symbolAddress, locationText(frame->location).c_str());
    }
    fflush(stdout);
  }
  return 0;
}
