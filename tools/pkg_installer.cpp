// The package installer: installs an application package into the current user's data directory.
//
//   pkg_installer [-dumplog] [-verbose] -pkg PATH -target CurrentUserHomeDirectory
//
// A package is a gzip-compressed tar archive. Each top-level directory of the archive is one
// item that lands under $XDG_DATA_HOME (default ~/.local/share); the top-level directory
// "applications" is special and holds only desktop entries, which land one by one in
// $XDG_DATA_HOME/applications beside those of other programs:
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
// Safety: entries with absolute names or ".." components, anything other than directories,
// regular files and symbolic links, links whose target is absolute or leaves the top-level item
// they belong to, hard links, and top-level plain files are refused, and the whole install fails.
//
// Atomicity: the archive is unpacked into a fresh directory beside the target (same file system),
// checked, and only then moved into place with rename(2): a new item is renamed in, an existing
// one is exchanged with the new one in a single step (renameat2 RENAME_EXCHANGE) and the old copy
// removed afterwards. If any step fails, the items already swapped are swapped back, so a failed
// install leaves the previous installation (or nothing) in place and no staging files behind.
//
// Exit status 0 on success; 1 with a message on standard error on any failure; 2 for a bad
// command line.

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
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
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory: " + path);
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Directories unpacked without write permission still have to go.
    chmod(path.c_str(), 0700);
    if (auto* dir = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (auto* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
      }
      closedir(dir);
      for (auto& n : names) removeTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Splits an entry name into components, dropping "." and empty ones; refuses absolute names and
// "..".
std::vector<std::string> components(const std::string& name) {
  if (name.empty()) fail("archive entry with an empty name");
  if (name[0] == '/') fail("archive entry with an absolute path: " + name);
  std::vector<std::string> parts;
  std::stringstream in(name);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") fail("archive entry with \"..\" in its path: " + name);
    parts.push_back(part);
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

// A link at entry path `parts` pointing to `target` must stay inside its own top-level item.
void checkLink(const std::vector<std::string>& parts, const std::string& target,
               const std::string& name) {
  if (target.empty() || target[0] == '/') {
    fail("archive entry " + name + " is a link to an absolute path: " + target);
  }
  std::vector<std::string> resolved(parts.begin(), parts.end() - 1);  // the link's directory
  std::stringstream in(target);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.size() <= 1)
        fail("archive entry " + name + " is a link leading outside: " + target);
      resolved.pop_back();
    } else {
      resolved.push_back(part);
    }
  }
  if (resolved.empty()) fail("archive entry " + name + " is a link leading outside: " + target);
}

struct Staged {
  std::vector<std::string> items;         // top-level directories
  std::vector<std::string> desktopFiles;  // names inside applications/
};

// Unpacks the package into `staging`/`into`, checking every entry before it is written. Entries
// are written by names relative to the staging directory (the extraction refuses absolute ones).
Staged unpack(const std::string& package, const std::string& staging, const std::string& into) {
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

  if (archive_read_open_filename(in, package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    fail("cannot read package " + package + ": " + archive_error_string(in));
  }
  if (chdir(staging.c_str()) != 0) fail(errnoText("cannot enter", staging));
  Staged staged;
  std::set<std::string> items, desktop;
  size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* why = archive_error_string(in);
      fail("package " + package + " is damaged: " + (why ? why : "unreadable entry"));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto parts = components(name);
    if (parts.empty()) continue;  // "./" itself
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) fail("archive entry " + name + " is a hard link");
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      fail("archive entry " + name + " is not a file, directory or link");
    }
    bool isApplications = parts[0] == "applications";
    if (parts.size() == 1 && type != AE_IFDIR) {
      fail("archive entry " + name + " must be inside an application directory");
    }
    if (isApplications && parts.size() > 1 && (parts.size() != 2 || type != AE_IFREG)) {
      fail("archive entry " + name + ": applications/ holds only desktop entry files");
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      checkLink(parts, target ? target : "", name);
    }
    if (isApplications) {
      if (parts.size() == 2 && desktop.insert(parts[1]).second) {
        staged.desktopFiles.push_back(parts[1]);
      }
    } else if (items.insert(parts[0]).second) {
      staged.items.push_back(parts[0]);
    }
    std::string path = into + "/" + join(parts, parts.size());
    archive_entry_set_pathname(entry, path.c_str());
    // Owners are the installing user's, never the archive's.
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      fail("cannot unpack " + name + ": " + archive_error_string(out));
    }
    if (type == AE_IFREG) {
      const void* buffer;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rb = archive_read_data_block(in, &buffer, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) {
          fail("package " + package + " is damaged: " + archive_error_string(in));
        }
        if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK) {
          fail("cannot write " + name + ": " + archive_error_string(out));
        }
      }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      fail("cannot unpack " + name + ": " + archive_error_string(out));
    }
    if (gVerbose) logLine("unpacked " + join(parts, parts.size()));
    ++entries;
  }
  if (archive_write_close(out) != ARCHIVE_OK) {
    fail(std::string("cannot finish unpacking: ") + archive_error_string(out));
  }
  if (entries == 0) fail("package " + package + " is empty");
  if (staged.items.empty() && staged.desktopFiles.empty()) {
    fail("package " + package + " holds nothing to install");
  }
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
  }
  if (!changed) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail("cannot write " + path);
}

// One step of the switch-over, remembered so that it can be undone.
struct Step {
  std::string installed;  // path in the data directory
  std::string staged;     // path in the staging directory (after the step: the old item, if any)
  bool exchanged;         // true: an old item was swapped out; false: the new item was added
};

void undo(const std::vector<Step>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->exchanged) {
      renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->installed.c_str(), RENAME_EXCHANGE);
    } else {
      rename(it->installed.c_str(), it->staged.c_str());
    }
  }
}

// Puts `staged` at `installed`: a rename when nothing is there, else an exchange.
Step place(const std::string& staged, const std::string& installed) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) == 0) {
    return {installed, staged, false};
  }
  if (errno != EEXIST) fail(errnoText("cannot install", installed));
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    fail(errnoText("cannot replace", installed));
  }
  return {installed, staged, true};
}

void install(const std::string& package) {
  struct stat st;
  if (stat(package.c_str(), &st) != 0) fail(errnoText("cannot open package", package));
  if (!S_ISREG(st.st_mode)) fail("package " + package + " is not a file");

  std::string root = dataHome();
  makeDirectories(root);
  logLine("installing " + package + " into " + root);

  std::string pattern = root + "/.pkg-install-XXXXXX";
  if (!mkdtemp(pattern.data())) fail(errnoText("cannot create a staging directory in", root));
  std::string staging = pattern;
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeTree(path); }
  } cleanup{staging};

  Staged staged = unpack(package, staging, "new");
  for (const auto& name : staged.desktopFiles) {
    fillInDesktopEntry(staging + "/new/applications/" + name, root);
  }

  std::vector<Step> steps;
  try {
    for (const auto& item : staged.items) {
      if (item == "applications") continue;
      steps.push_back(place(staging + "/new/" + item, root + "/" + item));
      logLine("installed " + root + "/" + item);
    }
    if (!staged.desktopFiles.empty()) {
      makeDirectories(root + "/applications");
      for (const auto& name : staged.desktopFiles) {
        steps.push_back(
            place(staging + "/new/applications/" + name, root + "/applications/" + name));
        logLine("installed " + root + "/applications/" + name);
      }
    }
  } catch (const Failure&) {
    undo(steps);
    throw;
  }
  // The old copies now sit in the staging directory and go with it.
}

[[noreturn]] void usage(const std::string& why) {
  fprintf(stderr,
          "installer: %s\n"
          "usage: pkg_installer [-dumplog] [-verbose] -pkg PATH -target CurrentUserHomeDirectory\n",
          why.c_str());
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
    fprintf(stderr, "installer: The install failed: %s\n", failure.message.c_str());
    return 1;
  }
  fprintf(stderr, "installer: The install was successful.\n");
  return 0;
}
