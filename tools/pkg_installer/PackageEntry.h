// What one entry of a package archive is, and whether a package may hold it, judged from the
// entry's header and the application folder that earlier entries named.
//
// A package holds one application: exactly one top-level folder, whose name is the application's,
// and optionally the top-level folder "applications" with that application's desktop entries
// (files named "*.desktop", nothing else). Entry names may start with "./". Refused: empty,
// overlong and absolute names and ".." components; hard links and anything other than folders,
// regular files and symbolic links; anything but a folder at the top; a second application folder
// or one named like a folder the desktop reads (applications, icons, Trash...), hidden, or with a
// control character; in applications/, anything but desktop entry files, or one too large; links
// to nothing, overlong or absolute. What needs the package as a whole (duplicates, entries below a
// link, where links lead) is PackageTree's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pkg {

// Ceilings that no real application reaches; they bound what a hostile package can cost.
constexpr size_t kMaxPathBytes = 1024;  // one entry name or link target
constexpr uint64_t kMaxDesktopEntryBytes = 256 * 1024;

// The top-level folder of a package that holds its desktop entries.
inline constexpr const char* kApplications = "applications";

enum class EntryType { Directory, File, Link, HardLink, Other };

// An entry's header, as the archive gives it.
struct EntryHeader {
  std::string name;  // as stored, e.g. "./Quave/bin/quave"
  EntryType type = EntryType::File;
  std::string linkTarget;  // for a link
  int64_t size = 0;        // for a file: the size its header declares
};

enum class EntryRole {
  PackageRoot,         // "." itself: nothing to unpack
  ApplicationItem,     // the application folder, or something inside it
  ApplicationsFolder,  // the "applications" folder itself
  DesktopEntry,        // applications/<name>.desktop
};

struct EntryVerdict {
  // Why the package is refused for this entry, as the one line of reason; "" when allowed.
  std::string refusal;
  EntryRole role = EntryRole::PackageRoot;
  std::vector<std::string> parts;  // the name's components, without "." and empty ones
  std::string path;                // the components joined with "/"

  bool allowed() const { return refusal.empty(); }
};

// Classifies `entry`. `application` is the application folder that an earlier entry named, ""
// before any did; the first ApplicationItem names it (parts[0]).
EntryVerdict classifyEntry(const EntryHeader& entry, const std::string& application);

// Whether `name` (inside applications/) is a desktop entry's: "*.desktop", not hidden, no control
// character.
bool isDesktopEntryName(const std::string& name);

bool hasControlCharacter(const std::string& name);

// The components of a path, without "." and empty ones ("./a//b/" -> a, b).
std::vector<std::string> split(const std::string& text);

// The first `count` components joined with "/"; all of them.
std::string join(const std::vector<std::string>& parts, size_t count);
std::string join(const std::vector<std::string>& parts);

}  // namespace pkg
