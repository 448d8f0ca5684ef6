// The package installer: installs an application package into the current user's data directory.
//
//   pkg_installer [-dumplog] [-verbose] -pkg PATH -target CurrentUserHomeDirectory
//
// A package is a gzip-compressed tar archive that holds one application: exactly one top-level
// folder, the application folder, whose name is the application's name, and optionally the
// top-level folder "applications" with that application's desktop entries (files named
// "*.desktop", nothing else):
//
//   Quave/                              -> $XDG_DATA_HOME/Quave/ (replaced as a whole)
//   Quave/bin/quave ...
//   applications/com.example.Quave.desktop
//                                       -> $XDG_DATA_HOME/applications/com.example.Quave.desktop
//
// Names may start with "./". In desktop entries the text "@XDG_DATA_HOME@" is replaced by the
// absolute data directory, so that an entry can name the installed program
// ("Exec=@XDG_DATA_HOME@/Quave/bin/quave").
//
// Ownership: the data directory is shared with the user's own files and other programs. Each
// install writes a receipt, $XDG_DATA_HOME/.pkg-receipts/<application>.receipt, listing what it put
// in place. An install may replace an existing application folder or desktop entry only when the
// application's receipt lists it; anything else already there makes the install fail. Desktop
// entries that an earlier install wrote and the new package no longer holds are removed.
//
// Safety: entries with absolute names or ".." components, anything other than directories,
// regular files and symbolic links, hard links, duplicate names, entries written through a link
// of the package, and links that are absolute or that leave their application folder once
// resolved (following the package's own links, as the file system will) are refused, and the
// whole install fails. Permissions never grant write access to others, nor set-id bits.
//
// Space: the unpacked size is charged entry by entry against the free space of the data
// directory's file system, less a margin, and against a fixed ceiling, so that a small package
// that unpacks to something huge fails before it fills the disk.
//
// Atomicity: the archive is unpacked into a fresh directory beside the target (same file system),
// checked, and only then moved into place with rename(2): a new item is renamed in, an existing
// one is exchanged with the new one in a single step (renameat2 RENAME_EXCHANGE) and the old copy
// removed afterwards. If any step fails, the items already swapped are swapped back, so a failed
// install leaves the previous installation (or nothing) in place and no staging files behind.
// A run that is killed (or loses power) cannot clean up: each run holds a lock on its staging
// directory, and the next run removes staging directories whose lock nobody holds.
//
// Exit status 0 on success; 1 on any failure, with one line of reason last on standard error;
// 2 for a bad command line.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Ceilings that no real application reaches; they bound what a hostile package can cost.
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
constexpr size_t kMaxFiles = 100000;         // entries and the directories they imply
constexpr size_t kMaxNameBytes = 16u << 20;  // all names and link targets together
constexpr size_t kMaxPathBytes = 1024;       // one entry name or link target
constexpr size_t kMaxLinkHops = 40;          // as the kernel's own limit
constexpr uint64_t kMaxDesktopEntryBytes = 256 * 1024;
constexpr size_t kMaxReceiptBytes = 1 << 20;
// Free space left alone: 64 MB, or 2% of a small file system.
constexpr uint64_t kMaxFreeSpaceMargin = 64ull << 20;

const char* const kReceiptsDir = ".pkg-receipts";
const char* const kReceiptHeader = "# pkg_installer receipt: items installed by the last install";
const char* const kApplications = "applications";

// Folders of the data directory that the desktop and other programs read: never an application.
const char* const kSharedFolders[] = {
    "applications", "autostart", "dbus-1",   "desktop-directories",
    "fonts",        "icons",     "keyrings", "man",
    "mime",         "sounds",    "systemd",  "themes",
    "Trash",
};

bool gVerbose = false;
bool gDumpLog = false;

void logLine(const std::string& text) {
  if (gDumpLog || gVerbose) fprintf(stderr, "installer: %s\n", text.c_str());
}

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) {
  throw Failure{message};
}

// A name from the package as it may appear in a one-line reason: control characters escaped,
// long names shortened.
std::string shown(const std::string& name, size_t limit = 160) {
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + shown(path) + ": " + strerror(errno);
}

std::string megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

bool hasControlCharacter(const std::string& name) {
  return std::any_of(name.begin(), name.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string dataHome() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  std::string home;
  const char* env = getenv("HOME");
  if (env && env[0] == '/') {
    home = env;
  } else if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) fail("cannot find the home directory (HOME is not set)");
  return home + "/.local/share";
}

void makeDirectories(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      fail(errnoText("cannot create directory", partial));
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory: " + shown(path));
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void removeTreeAt(int dirFd, const char* name);

// The names in the open folder `fd` (without "." and ".."); none when it cannot be read.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return names;
  }
  while (auto* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// Removes everything inside the open folder `fd`, never following a link.
void removeContents(int fd) {
  // Folders unpacked without write permission still have to go.
  fchmod(fd, 0700);
  for (const auto& n : namesIn(fd)) removeTreeAt(fd, n.c_str());
}

// Removes `name` in the folder `dirFd` and everything below it without following a link: a link
// is removed as a link, and folders are opened relative to their parent, refusing links.
void removeTreeAt(int dirFd, const char* name) {
  if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return;
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  removeContents(fd);
  close(fd);
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Splits an entry name into components, dropping "." and empty ones; refuses absolute names and
// "..".
std::vector<std::string> components(const std::string& name) {
  if (name.empty()) fail("the package holds an entry with an empty name");
  if (name.size() > kMaxPathBytes) fail("the package holds an entry with an overlong name");
  if (name[0] == '/') fail("package entry " + shown(name) + " has an absolute path");
  auto parts = split(name);
  for (const auto& part : parts) {
    if (part == "..") fail("package entry " + shown(name) + " has \"..\" in its path");
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  return join(parts, parts.size());
}

// What the package will create, by path inside the package, so that links can be resolved the
// way the file system will resolve them once everything is in place.
class PackageTree {
 public:
  enum class Kind { Directory, File, Link };

  // Records one entry; refuses names given twice (but a directory may repeat) and entries below a
  // link or a file of the package. Returns the number of new file-system objects.
  size_t add(const std::vector<std::string>& parts, Kind kind, const std::string& target) {
    size_t created = 0;
    for (size_t depth = 1; depth < parts.size(); ++depth) {
      std::string prefix = join(parts, depth);
      auto it = nodes_.find(prefix);
      if (it == nodes_.end()) {
        insert(prefix, {Kind::Directory, ""});
        ++created;
      } else if (it->second.kind == Kind::Link) {
        fail("package entry " + shown(join(parts)) + " is written through the link " +
             shown(prefix));
      } else if (it->second.kind == Kind::File) {
        fail("package entry " + shown(join(parts)) + " is inside the file " + shown(prefix));
      }
    }
    std::string path = join(parts);
    auto it = nodes_.find(path);
    if (it != nodes_.end()) {
      if (kind == Kind::Directory && it->second.kind == Kind::Directory) return created;
      fail("package entry " + shown(path) + " appears twice");
    }
    insert(path, {kind, target});
    if (kind == Kind::Link) links_.push_back(path);
    return created + 1;
  }

  // Every link must resolve, through the package's other links, to a place inside its own
  // top-level folder, and may not pass outside of it on the way. Parts of the path that the
  // package does not create are taken as plain directories, which is the strictest reading.
  void checkLinks() const {
    for (const auto& path : links_) {
      auto here = split(path);
      here.pop_back();  // the link's directory
      // Components still to walk, last one first.
      std::vector<std::string> pending;
      auto pushTarget = [&](const std::string& target) {
        auto parts = split(target);
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
      };
      pushTarget(nodes_.at(path).target);
      size_t hops = 0;
      while (!pending.empty()) {
        std::string part = pending.back();
        pending.pop_back();
        if (part == "..") {
          if (here.size() <= 1) {
            fail("package entry " + shown(path) + " is a link that leads outside its folder " +
                 shown(split(path)[0]) + " (" + shown(nodes_.at(path).target) + ")");
          }
          here.pop_back();
          continue;
        }
        here.push_back(part);
        auto it = nodes_.find(join(here));
        if (it == nodes_.end() || it->second.kind != Kind::Link) continue;
        if (++hops > kMaxLinkHops) {
          fail("package entry " + shown(path) + " is a link in a loop or a chain too long");
        }
        here.pop_back();
        pushTarget(it->second.target);
      }
    }
  }

 private:
  struct Node {
    Kind kind;
    std::string target;
  };
  void insert(const std::string& path, Node node) {
    nameBytes_ += path.size() + node.target.size();
    if (nameBytes_ > kMaxNameBytes) fail("the package holds too many or too long names");
    nodes_.emplace(path, std::move(node));
  }
  std::map<std::string, Node> nodes_;
  std::vector<std::string> links_;
  size_t nameBytes_ = 0;
};

// The space an unpack may use: the free space of the target file system less a margin, and never
// more than the fixed ceiling.
class SpaceBudget {
 public:
  explicit SpaceBudget(const std::string& root) : root_(root) {
    struct statvfs vfs;
    if (statvfs(root.c_str(), &vfs) != 0) fail(errnoText("cannot read the free space of", root));
    block_ = vfs.f_frsize ? vfs.f_frsize : 4096;
    uint64_t total = uint64_t(vfs.f_blocks) * block_;
    free_ = uint64_t(vfs.f_bavail) * block_;
    margin_ = std::min(kMaxFreeSpaceMargin, total / 50);
    budget_ = free_ > margin_ ? free_ - margin_ : 0;
    // Some file systems report no inode count at all; then only the fixed ceiling applies.
    freeFiles_ = vfs.f_files ? uint64_t(vfs.f_favail) : UINT64_MAX;
  }

  // Before unpacking: the unpacked contents are at least about as large as the package itself.
  void checkPackage(uint64_t packageBytes) const {
    if (packageBytes + block_ > budget_) noSpace(packageBytes + block_);
  }

  // Charges `objects` new file-system objects and `bytes` of file content.
  void charge(size_t objects, uint64_t bytes) {
    files_ += objects;
    if (files_ > kMaxFiles) {
      fail("the package holds more than " + std::to_string(kMaxFiles) + " files");
    }
    if (files_ > freeFiles_) {
      fail("not enough free space in " + shown(root_) + ": the package needs more than " +
           std::to_string(files_) + " files, " + std::to_string(freeFiles_) + " more fit");
    }
    used_ += objects * block_ + (bytes + block_ - 1) / block_ * block_;
    if (used_ > kMaxUnpackedBytes) {
      fail("the package unpacks to more than " + megabytes(kMaxUnpackedBytes) +
           ", more than any application needs");
    }
    if (used_ > budget_) noSpace(used_);
  }

 private:
  [[noreturn]] void noSpace(uint64_t needed) const {
    fail("not enough free space in " + shown(root_) + ": the package needs more than " +
         megabytes(needed) + ", " + megabytes(free_) + " are free and " + megabytes(margin_) +
         " of them stay free");
  }
  std::string root_;
  uint64_t block_ = 4096, free_ = 0, margin_ = 0, budget_ = 0, used_ = 0, freeFiles_ = 0;
  // The staging folder, its "new" folder, the receipt and the applications folder.
  size_t files_ = 4;
};

struct Staged {
  std::string application;                // the one top-level folder
  std::vector<std::string> desktopFiles;  // names inside applications/
};

bool isDesktopEntryName(const std::string& name) {
  const std::string suffix = ".desktop";
  return name.size() > suffix.size() && name[0] != '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         !hasControlCharacter(name);
}

// Unpacks the package into `staging`/`into`, checking every entry before it is written. Entries
// are written by names relative to the staging directory (the extraction refuses absolute ones).
Staged unpack(const std::string& package, const std::string& staging, const std::string& into,
              SpaceBudget& budget) {
  struct archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  struct archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  struct Closer {
    struct archive* in;
    struct archive* out;
    ~Closer() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } closer{in, out};
  auto writeFailure = [&](const std::string& what) {
    if (archive_errno(out) == ENOSPC || archive_errno(out) == EDQUOT) {
      fail("not enough free space to unpack the package (the disk is full)");
    }
    const char* why = archive_error_string(out);
    fail(what + ": " + (why ? shown(why) : "write error"));
  };
  auto damaged = [&]() {
    const char* why = archive_error_string(in);
    fail("the package is damaged: " + (why ? shown(why) : std::string("unreadable entry")));
  };

  if (archive_read_open_filename(in, package.c_str(), 64 * 1024) != ARCHIVE_OK) damaged();
  if (chdir(staging.c_str()) != 0) fail(errnoText("cannot enter", staging));
  Staged staged;
  PackageTree tree;
  std::set<std::string> desktop;
  size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) damaged();
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto parts = components(name);
    if (parts.empty()) continue;  // "./" itself
    std::string path = join(parts);
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) fail("package entry " + shown(path) + " is a hard link");
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      fail("package entry " + shown(path) + " is not a file, folder or link");
    }
    if (parts.size() == 1 && type != AE_IFDIR) {
      fail("package entry " + shown(path) + " must be inside the application folder");
    }
    if (parts[0] == kApplications) {
      if (parts.size() > 1 && (parts.size() != 2 || type != AE_IFREG)) {
        fail("package entry " + shown(path) + " is not a desktop entry file (" + kApplications +
             "/ holds only *.desktop files)");
      }
      if (parts.size() == 2) {
        if (!isDesktopEntryName(parts[1])) {
          fail("package entry " + shown(path) + " is not a desktop entry (" + kApplications +
               "/ holds only *.desktop files)");
        }
        if (archive_entry_size(entry) > la_int64_t(kMaxDesktopEntryBytes)) {
          fail("package entry " + shown(path) + " is too large for a desktop entry");
        }
        if (desktop.insert(parts[1]).second) staged.desktopFiles.push_back(parts[1]);
      }
    } else if (staged.application.empty()) {
      if (parts[0][0] == '.' || hasControlCharacter(parts[0]) ||
          std::find(std::begin(kSharedFolders), std::end(kSharedFolders), parts[0]) !=
              std::end(kSharedFolders)) {
        fail("the package's application folder has an unusable name: " + shown(parts[0]));
      }
      staged.application = parts[0];
    } else if (parts[0] != staged.application) {
      fail("the package holds more than one application folder (" + shown(staged.application) +
           ", " + shown(parts[0]) + ")");
    }

    std::string target;
    if (type == AE_IFLNK) {
      target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
      if (target.empty()) fail("package entry " + shown(path) + " is a link to nothing");
      if (target.size() > kMaxPathBytes)
        fail("package entry " + shown(path) + " is too long a link");
      if (target[0] == '/') {
        fail("package entry " + shown(path) + " is a link to an absolute path (" + shown(target) +
             ")");
      }
    }
    auto kind = type == AE_IFDIR   ? PackageTree::Kind::Directory
                : type == AE_IFREG ? PackageTree::Kind::File
                                   : PackageTree::Kind::Link;
    la_int64_t declared = type == AE_IFREG ? std::max<la_int64_t>(archive_entry_size(entry), 0) : 0;
    budget.charge(tree.add(parts, kind, target), uint64_t(declared));

    std::string outPath = into + "/" + path;
    archive_entry_set_pathname(entry, outPath.c_str());
    // Owners are the installing user's, never the archive's; nobody else may write, and no set-id
    // bits.
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    mode_t perm = archive_entry_perm(entry) & 0755;
    archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : perm);
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      writeFailure("cannot unpack " + shown(path));
    if (type == AE_IFREG) {
      const void* buffer;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rb = archive_read_data_block(in, &buffer, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) damaged();
        if (offset < 0 || uint64_t(offset) + size > uint64_t(declared)) {
          fail("the package is damaged: " + shown(path) + " is longer than its header says");
        }
        if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK) {
          writeFailure("cannot write " + shown(path));
        }
      }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) writeFailure("cannot unpack " + shown(path));
    if (gVerbose) logLine("unpacked " + shown(path));
    ++entries;
  }
  if (archive_write_close(out) != ARCHIVE_OK) writeFailure("cannot finish unpacking");
  if (entries == 0) fail("the package is empty");
  if (staged.application.empty()) fail("the package holds no application folder");
  tree.checkLinks();
  return staged;
}

void fillInDesktopEntry(const std::string& path, const std::string& root) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  const std::string token = "@XDG_DATA_HOME@";
  bool changed = false;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), root);
    at += root.size();
    changed = true;
    if (text.size() > 4 * kMaxDesktopEntryBytes)
      fail("a desktop entry of the package is too large");
  }
  if (!changed) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail("cannot write " + shown(path));
}

// What an earlier install of an application put in place, as paths relative to the data
// directory: the application folder and "applications/<name>.desktop" entries. Anything else in a
// receipt is ignored, so that an edited receipt cannot hand over other files.
std::set<std::string> readReceipt(const std::string& path, const std::string& application) {
  std::set<std::string> items;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return items;
    fail(errnoText("cannot read the install receipt", path));
  }
  std::string text(kMaxReceiptBytes, '\0');
  size_t length = 0;
  for (ssize_t n;
       length < text.size() && (n = read(fd, text.data() + length, text.size() - length)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fail(errnoText("cannot read the install receipt", path));
    }
    length += size_t(n);
  }
  close(fd);
  text.resize(length);
  std::stringstream lines(text);
  std::string line;
  const std::string prefix = std::string(kApplications) + "/";
  while (std::getline(lines, line)) {
    if (line == application || (line.compare(0, prefix.size(), prefix) == 0 &&
                                isDesktopEntryName(line.substr(prefix.size())))) {
      items.insert(line);
    }
  }
  return items;
}

// The system's desktop entry folders ($XDG_DATA_DIRS), which a user's entry of the same name hides.
std::vector<std::string> systemApplicationFolders() {
  const char* env = getenv("XDG_DATA_DIRS");
  std::string dirs = env && env[0] ? env : "/usr/local/share:/usr/share";
  std::vector<std::string> out;
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && dir[0] == '/') out.push_back(dir + "/" + kApplications);
  }
  return out;
}

// One step of the switch-over, remembered so that it can be undone.
struct Step {
  std::string installed;  // path in the data directory
  std::string staged;     // path in the staging directory (after the step: the old item, if any)
  enum { Added, Exchanged, Removed } kind;
};

void undo(const std::vector<Step>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind == Step::Exchanged) {
      renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->installed.c_str(), RENAME_EXCHANGE);
    } else if (it->kind == Step::Added) {
      rename(it->installed.c_str(), it->staged.c_str());
    } else {
      renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->installed.c_str(), RENAME_NOREPLACE);
    }
  }
}

// Puts `staged` at `installed`: a rename when nothing is there, else (when replacing is allowed)
// an exchange.
Step place(const std::string& staged, const std::string& installed, bool mayReplace) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) == 0) {
    return {installed, staged, Step::Added};
  }
  if (errno != EEXIST) fail(errnoText("cannot install", installed));
  if (!mayReplace) fail(shown(installed) + " appeared while installing; it is left as it is");
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    fail(errnoText("cannot replace", installed));
  }
  return {installed, staged, Step::Exchanged};
}

// Staging folders are named ".pkg-install-" and six letters or digits, directly in the data
// directory. A run locks its own (flock on the folder) for as long as it uses it, and the kernel
// drops the lock however the run ends. A staging folder that nobody holds locked was left by a run
// that was killed or lost power, and the next run removes it: it can be large.
const char* const kStagingPrefix = ".pkg-install-";

bool isStagingName(const char* name) {
  size_t prefix = strlen(kStagingPrefix);
  if (strncmp(name, kStagingPrefix, prefix) != 0 || strlen(name) != prefix + 6) return false;
  return std::all_of(name + prefix, name + prefix + 6, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

int flockRetrying(int fd, int operation) {
  int rc;
  while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

// Whether the folder open as `fd` is still the one named `name` in `rootFd`: a run that removes a
// stale folder holds its lock until the folder is gone.
bool stillInPlace(int rootFd, const std::string& name, int fd) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         fstatat(rootFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the staging folders of earlier runs that did not end on their own: only real folders
// (not links) with a staging folder's name, owned by this user, whose lock can be taken.
void removeStaleStagingFolders(int rootFd) {
  for (const auto& name : namesIn(rootFd)) {
    if (!isStagingName(name.c_str())) continue;
    int fd = openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a link, a file, or gone already
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == getuid() && flockRetrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        stillInPlace(rootFd, name, fd)) {
      removeContents(fd);
      if (unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) == 0) {
        logLine("removed " + shown(name) + ", left by an install that did not finish");
      }
    }
    close(fd);  // and with it the lock
  }
}

// This run's staging folder, locked while the run lasts and removed with everything in it when
// the install ends, whether it succeeded or failed.
class StagingFolder {
 public:
  StagingFolder(const std::string& root, int rootFd) : rootFd_(rootFd) {
    for (int attempt = 0;; ++attempt) {
      std::string pattern = root + "/" + kStagingPrefix + "XXXXXX";
      if (!mkdtemp(pattern.data())) fail(errnoText("cannot create a staging directory in", root));
      path_ = pattern;
      name_ = pattern.substr(pattern.rfind('/') + 1);
      fd_ = openat(rootFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ >= 0) {
        // Without locks (a file system that has none) no other run removes it either.
        if (flockRetrying(fd_, LOCK_EX) != 0) logLine(errnoText("cannot lock", path_));
        if (stillInPlace(rootFd, name_, fd_)) return;
        close(fd_);
        fd_ = -1;
      }
      // Another run took the new folder for a stale one before it was locked, and removed it.
      if (attempt == 10) {
        fail("cannot keep a staging directory in " + shown(root) +
             ": other installs running at the same time removed it");
      }
    }
  }
  ~StagingFolder() {
    removeContents(fd_);
    unlinkat(rootFd_, name_.c_str(), AT_REMOVEDIR);
    close(fd_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  int rootFd_;
  int fd_ = -1;
  std::string path_, name_;
};

void install(const std::string& package) {
  struct stat st;
  if (stat(package.c_str(), &st) != 0) fail(errnoText("cannot open the package", package));
  if (!S_ISREG(st.st_mode)) fail("the package " + shown(package) + " is not a file");

  std::string root = dataHome();
  makeDirectories(root);
  logLine("installing " + shown(package) + " into " + shown(root));
  struct RootFolder {
    int fd;
    ~RootFolder() { close(fd); }
  } rootFolder{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (rootFolder.fd < 0) fail(errnoText("cannot open", root));
  // Before the free space is measured: what they hold counts as free.
  removeStaleStagingFolders(rootFolder.fd);
  SpaceBudget budget(root);
  budget.checkPackage(uint64_t(st.st_size));

  StagingFolder stagingFolder(root, rootFolder.fd);
  const std::string& staging = stagingFolder.path();

  Staged staged = unpack(package, staging, "new", budget);
  const std::string& app = staged.application;
  for (const auto& name : staged.desktopFiles) {
    fillInDesktopEntry(staging + "/new/" + kApplications + "/" + name, root);
  }

  // Only what the application's last install wrote may be replaced.
  std::string receiptPath = root + "/" + kReceiptsDir + "/" + app + ".receipt";
  std::set<std::string> owned = readReceipt(receiptPath, app);
  std::vector<std::string> items{app};
  for (const auto& name : staged.desktopFiles)
    items.push_back(std::string(kApplications) + "/" + name);
  for (const auto& item : items) {
    if (exists(root + "/" + item) && !owned.count(item)) {
      fail(shown(root + "/" + item) + " already exists and no earlier install of " + shown(app) +
           " put it there; it is left as it is");
    }
  }
  // A desktop entry named like another program's would take that program's place in menus and
  // file associations.
  for (const auto& name : staged.desktopFiles) {
    if (owned.count(std::string(kApplications) + "/" + name)) continue;
    for (const auto& folder : systemApplicationFolders()) {
      if (exists(folder + "/" + name)) {
        fail("the package's desktop entry " + shown(name) + " would hide another program's (" +
             shown(folder + "/" + name) + ")");
      }
    }
  }
  std::string receipt = std::string(kReceiptHeader) + "\n";
  for (const auto& item : items) receipt += item + "\n";
  {
    std::ofstream out(staging + "/receipt", std::ios::binary);
    out << receipt;
    if (!out.flush()) fail("cannot write the install receipt in " + shown(staging));
  }

  std::vector<Step> steps;
  try {
    steps.push_back(place(staging + "/new/" + app, root + "/" + app, owned.count(app) > 0));
    logLine("installed " + root + "/" + app);
    if (!staged.desktopFiles.empty()) makeDirectories(root + "/" + kApplications);
    for (size_t i = 1; i < items.size(); ++i) {
      steps.push_back(
          place(staging + "/new/" + items[i], root + "/" + items[i], owned.count(items[i]) > 0));
      logLine("installed " + root + "/" + items[i]);
    }
    // Desktop entries of the earlier install that this version no longer has.
    size_t stale = 0;
    for (const auto& item : owned) {
      if (std::find(items.begin(), items.end(), item) != items.end()) continue;
      if (!exists(root + "/" + item)) continue;
      std::string aside = staging + "/stale-" + std::to_string(stale++);
      if (rename((root + "/" + item).c_str(), aside.c_str()) != 0) {
        fail(errnoText("cannot remove", root + "/" + item));
      }
      steps.push_back({root + "/" + item, aside, Step::Removed});
      logLine("removed " + root + "/" + item);
    }
    makeDirectories(root + "/" + kReceiptsDir);
    steps.push_back(place(staging + "/receipt", receiptPath, true));
  } catch (...) {
    undo(steps);
    throw;
  }
  // The old copies now sit in the staging directory and go with it.
}

[[noreturn]] void usage(const std::string& why) {
  // The reason goes last, where the caller looks for it.
  fprintf(stderr,
          "usage: pkg_installer [-dumplog] [-verbose] -pkg PATH -target CurrentUserHomeDirectory\n"
          "installer: %s\n",
          shown(why).c_str());
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string package, target;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-dumplog") {
      gDumpLog = true;
    } else if (arg == "-verbose") {
      gVerbose = true;
    } else if (arg == "-pkg" || arg == "-package") {
      if (++i >= argc) usage("-pkg needs a path");
      package = argv[i];
    } else if (arg == "-target" || arg == "-tgt") {
      if (++i >= argc) usage("-target needs a value");
      target = argv[i];
    } else {
      usage("unknown argument: " + arg);
    }
  }
  if (package.empty()) usage("no package given (-pkg PATH)");
  if (target != "CurrentUserHomeDirectory") {
    usage("unsupported target \"" + target + "\" (only CurrentUserHomeDirectory)");
  }
  umask(022);
  try {
    install(package);
  } catch (const Failure& failure) {
    // The last line of standard error is the reason the user sees: keep it one line.
    fprintf(stderr, "installer: The install failed: %s\n", shown(failure.message, 2000).c_str());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "installer: The install failed: unexpected error (%s)\n",
            shown(e.what()).c_str());
    return 1;
  }
  fprintf(stderr, "installer: The install was successful.\n");
  return 0;
}
