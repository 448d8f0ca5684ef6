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
//
// The parts: PackageEntry (what an archive entry is and whether a package may hold it),
// PackageTree (duplicates and where links lead), SpaceBudget, StagingFolder (this run's staging
// folder and the ones killed runs left), Messages (the reason line and the log); this file unpacks,
// checks ownership against the receipts and switches over.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pkg_installer/Messages.h"
#include "tools/pkg_installer/PackageEntry.h"
#include "tools/pkg_installer/PackageTree.h"
#include "tools/pkg_installer/SpaceBudget.h"
#include "tools/pkg_installer/StagingFolder.h"

namespace {

using namespace pkg;

constexpr size_t kMaxReceiptBytes = 1 << 20;

const char* const kReceiptsDir = ".pkg-receipts";
const char* const kReceiptHeader = "# pkg_installer receipt: items installed by the last install";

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

struct Staged {
  std::string application;                // the one top-level folder
  std::vector<std::string> desktopFiles;  // names inside applications/
};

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
    EntryHeader header;
    header.name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    mode_t type = archive_entry_filetype(entry);
    header.type = archive_entry_hardlink(entry) ? EntryType::HardLink
                  : type == AE_IFDIR            ? EntryType::Directory
                  : type == AE_IFREG            ? EntryType::File
                  : type == AE_IFLNK            ? EntryType::Link
                                                : EntryType::Other;
    if (header.type == EntryType::Link && archive_entry_symlink(entry)) {
      header.linkTarget = archive_entry_symlink(entry);
    }
    header.size = archive_entry_size(entry);
    EntryVerdict verdict = classifyEntry(header, staged.application);
    if (!verdict.allowed()) fail(verdict.refusal);
    if (verdict.role == EntryRole::PackageRoot) continue;
    const std::vector<std::string>& parts = verdict.parts;
    const std::string& path = verdict.path;
    if (verdict.role == EntryRole::DesktopEntry) {
      if (desktop.insert(parts[1]).second) staged.desktopFiles.push_back(parts[1]);
    } else if (verdict.role == EntryRole::ApplicationItem && staged.application.empty()) {
      staged.application = parts[0];
    }
    auto kind = type == AE_IFDIR   ? PackageTree::Kind::Directory
                : type == AE_IFREG ? PackageTree::Kind::File
                                   : PackageTree::Kind::Link;
    la_int64_t declared = type == AE_IFREG ? std::max<la_int64_t>(archive_entry_size(entry), 0) : 0;
    budget.charge(tree.add(parts, kind, header.linkTarget), uint64_t(declared));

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
    if (verboseLogging()) logLine("unpacked " + shown(path));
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
  bool verbose = false, dumpLog = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-dumplog") {
      dumpLog = true;
    } else if (arg == "-verbose") {
      verbose = true;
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
  setLogging(verbose, dumpLog);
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
