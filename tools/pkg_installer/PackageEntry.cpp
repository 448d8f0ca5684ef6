/*
 * Judges one archive entry at a time. classifyEntry splits the name, has nameRefusal check the
 * name alone, then has placeRefusal check type and position and set the role. The caller passes
 * the first ApplicationItem's parts[0] back as `application`, so every later entry is compared
 * with it. split and join give the normalized path used in messages.
 */
#include "tools/pkg_installer/PackageEntry.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "tools/pkg_installer/Messages.h"

namespace pkg {

namespace {

// Folders of the data directory that the desktop and other programs read: never an application.
const char* const kSharedFolders[] = {
    "applications", "autostart", "dbus-1",   "desktop-directories",
    "fonts",        "icons",     "keyrings", "man",
    "mime",         "sounds",    "systemd",  "themes",
    "Trash",
};

// Why the entry's name is refused ("" when it is not): empty, overlong, absolute, or with "..".
std::string nameRefusal(const std::string& name, const std::vector<std::string>& parts) {
  // The length limit applies to the name as stored, before split drops "." and empty components.
  if (name.empty()) return "the package holds an entry with an empty name";
  if (name.size() > kMaxPathBytes) return "the package holds an entry with an overlong name";
  // Checked on the raw name because split drops the empty component that a leading '/' makes.
  if (name[0] == '/') return "package entry " + shown(name) + " has an absolute path";
  for (const auto& part : parts) {
    if (part == "..") return "package entry " + shown(name) + " has \"..\" in its path";
  }
  return "";
}

// Why the entry is refused for where it stands and what it is ("" when it is not), and its role.
std::string placeRefusal(const EntryHeader& entry, const std::string& application,
                         const std::vector<std::string>& parts, const std::string& path,
                         EntryRole* role) {
  if (entry.type == EntryType::HardLink) return "package entry " + shown(path) + " is a hard link";
  if (entry.type == EntryType::Other) {
    return "package entry " + shown(path) + " is not a file, folder or link";
  }
  // parts is never empty here, since classifyEntry returns first; a lone top-level file such as
  // "README" is refused, while a top-level folder passes.
  if (parts.size() == 1 && entry.type != EntryType::Directory) {
    return "package entry " + shown(path) + " must be inside the application folder";
  }
  if (parts[0] == kApplications) {
    *role = parts.size() == 1 ? EntryRole::ApplicationsFolder : EntryRole::DesktopEntry;
    // Deeper entries such as applications/x/a.desktop, or a link or folder at depth two, are
    // refused.
    if (parts.size() > 1 && (parts.size() != 2 || entry.type != EntryType::File)) {
      return "package entry " + shown(path) + " is not a desktop entry file (" + kApplications +
             "/ holds only *.desktop files)";
    }
    if (parts.size() == 2) {
      if (!isDesktopEntryName(parts[1])) {
        return "package entry " + shown(path) + " is not a desktop entry (" + kApplications +
               "/ holds only *.desktop files)";
      }
      if (entry.size > int64_t(kMaxDesktopEntryBytes)) {
        return "package entry " + shown(path) + " is too large for a desktop entry";
      }
    }
    return "";
  }
  *role = EntryRole::ApplicationItem;
  // With no application folder yet, this entry names it, so the name itself is checked: hidden
  // ones like ".config", control characters and the shared folders are refused.
  if (application.empty()) {
    if (parts[0][0] == '.' || hasControlCharacter(parts[0]) ||
        std::find(std::begin(kSharedFolders), std::end(kSharedFolders), parts[0]) !=
            std::end(kSharedFolders)) {
      return "the package's application folder has an unusable name: " + shown(parts[0]);
    }
  } else if (parts[0] != application) {
    return "the package holds more than one application folder (" + shown(application) + ", " +
           shown(parts[0]) + ")";
  }
  // Relative targets pass here even with ".."; where they lead is resolved by PackageTree once all
  // entries are known.
  if (entry.type == EntryType::Link) {
    const std::string& target = entry.linkTarget;
    if (target.empty()) return "package entry " + shown(path) + " is a link to nothing";
    if (target.size() > kMaxPathBytes)
      return "package entry " + shown(path) + " is too long a link";
    if (target[0] == '/') {
      return "package entry " + shown(path) + " is a link to an absolute path (" + shown(target) +
             ")";
    }
  }
  return "";
}

}  // namespace

EntryVerdict classifyEntry(const EntryHeader& entry, const std::string& application) {
  EntryVerdict verdict;
  verdict.parts = split(entry.name);
  verdict.refusal = nameRefusal(entry.name, verdict.parts);
  // A name made only of "." parts, such as "./", splits to nothing and returns allowed with role
  // PackageRoot, which the caller skips.
  if (!verdict.allowed() || verdict.parts.empty()) return verdict;
  verdict.path = join(verdict.parts);
  verdict.refusal = placeRefusal(entry, application, verdict.parts, verdict.path, &verdict.role);
  return verdict;
}

bool hasControlCharacter(const std::string& name) {
  return std::any_of(name.begin(), name.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// At least one byte must precede the suffix: ".desktop" alone fails, "a.desktop" passes.
bool isDesktopEntryName(const std::string& name) {
  const std::string suffix = ".desktop";
  return name.size() > suffix.size() && name[0] != '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         !hasControlCharacter(name);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  // getline yields "." and "" for a leading "./" or a doubled slash, and nothing after a trailing
  // slash.
  while (std::getline(in, part, '/')) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  // A count past parts.size() is clamped; count 0 gives "".
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  return join(parts, parts.size());
}

}  // namespace pkg
