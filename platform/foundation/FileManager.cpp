/*
 * Wraps POSIX calls for file operations and for the user's standard directories. Each failing call
 * turns its errno into a POSIX-domain Error through fail, which writes only when the caller passed
 * an error slot. Moves and copies share the recursive helpers copyTree and removeTree, which list
 * directories through the default manager, and a failed copy removes what it already created.
 * Directory lookups take absolute environment paths first, then the home directory.
 */
#include "platform/foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fnd {
namespace {

// A relative or empty value counts as unset, so callers fall back to their defaults.
std::string absoluteEnv(const char* name) {
  const char* value = getenv(name);
  if (value && value[0] == '/') return value;
  return "";
}

// Always returns false, so callers can report and fail in one return statement.
bool fail(OptionalError* error, int err, std::string_view path) {
  if (error) *error = posixError(err, path);
  return false;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; createDirectoryAtPath relies on "/" and "."
// mapping to themselves to stop its recursion.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode, OptionalError* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error, errno, from);
  // O_EXCL makes an existing destination fail rather than be truncated; only the permission bits
  // of the source mode are kept.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int err = errno;
    close(in);
    return fail(error, err, to);
  }
  char buffer[65536];
  bool ok = true;
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    // write may accept fewer bytes than asked, so the loop resends the rest of the chunk and
    // retries after EINTR.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // A close error is recorded only when the copy itself succeeded, so the first errno is the one
  // reported.
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // A failed copy leaves no partial file behind.
    unlink(to.c_str());
    return fail(error, err, to);
  }
  return true;
}

bool copyTree(const std::string& from, const std::string& to, OptionalError* error) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail(error, errno, from);
  if (S_ISLNK(st.st_mode)) {
    // A link's st_size is its target length, and the extra byte gives room for it; readlink writes
    // no terminator, so the string is cut to the returned length.
    std::string target(size_t(st.st_size) + 1, '\0');
    ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return fail(error, errno, from);
    target.resize(size_t(n));
    if (symlink(target.c_str(), to.c_str()) != 0) return fail(error, errno, to);
    return true;
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode, error);
  // Devices, sockets and pipes are refused with ENOTSUP.
  if (!S_ISDIR(st.st_mode)) return fail(error, ENOTSUP, from);
  if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return fail(error, errno, to);
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(from, error);
  if (!names) return false;
  for (const auto& name : *names) {
    if (!copyTree(from + "/" + name, to + "/" + name, error)) return false;
  }
  return true;
}

// lstat does not follow links, so a link to a directory is unlinked rather than emptied.
bool removeTree(const std::string& path, OptionalError* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(error, errno, path);
  if (S_ISDIR(st.st_mode)) {
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(path, error);
    if (!names) return false;
    for (const auto& name : *names) {
      if (!removeTree(path + "/" + name, error)) return false;
    }
    if (rmdir(path.c_str()) != 0) return fail(error, errno, path);
    return true;
  }
  if (unlink(path.c_str()) != 0) return fail(error, errno, path);
  return true;
}

}  // namespace

// The code is the errno itself; with a path, ": " and the path follow the strerror text.
Error posixError(int errnoValue, std::string_view path) {
  std::string text = strerror(errnoValue);
  if (!path.empty()) text += ": " + std::string(path);
  return Error::withDescription(kPOSIXErrorDomain, errnoValue, text);
}

std::string userHomeDirectory() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // Uses the reentrant lookup with a fixed 4096-byte buffer; a failed lookup or a relative home
  // entry yields an empty string.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

std::string NSTemporaryDirectory() {
  std::string dir = absoluteEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string userCachesDirectory() {
  std::string dir = absoluteEnv("XDG_CACHE_HOME");
  if (!dir.empty()) return dir;
  std::string home = userHomeDirectory();
  return home.empty() ? "" : home + "/.cache";
}

std::string userDataDirectory() {
  std::string dir = absoluteEnv("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  std::string home = userHomeDirectory();
  return home.empty() ? "" : home + "/.local/share";
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                             SearchPathDomainMask, bool) {
  // Each directory other than CachesDirectory maps to the data directory; the domain mask and the
  // tilde flag are ignored.
  std::string dir = directory == SearchPathDirectory::CachesDirectory ? userCachesDirectory()
                                                                      : userDataDirectory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return {};
  return {dir};
}

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::fileExistsAtPath(std::string_view path) const {
  return fileExistsAtPath(path, nullptr);
}

bool FileManager::fileExistsAtPath(std::string_view path, bool* isDirectory) const {
  struct stat st;
  if (stat(std::string(path).c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::moveItemAtPath(std::string_view source, std::string_view destination,
                                 OptionalError* error) {
  std::string from(source), to(destination);
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail(error, errno, from);
  // Any entry at the destination, even a dangling link, makes the move fail with EEXIST.
  if (lstat(to.c_str(), &st) == 0) return fail(error, EEXIST, to);
  // renameat2 with RENAME_NOREPLACE closes the gap between the check above and the move.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  // EINVAL or ENOSYS means the flag or the call is unsupported here, so a plain rename is tried.
  if (err == EINVAL || err == ENOSYS) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
  }
  // Only EXDEV leads to the copy fallback; an EEXIST from the no-replace rename names the
  // destination, other errors name the source.
  if (err != EXDEV) return fail(error, err, err == EEXIST ? to : from);
  // A failed copy removes the partial destination, ignoring its errors, and keeps the copy's
  // error; the source is removed only after a full copy.
  if (!copyTree(from, to, error)) {
    removeTree(to, nullptr);
    return false;
  }
  return removeTree(from, error);
}

bool FileManager::copyItemAtPath(std::string_view source, std::string_view destination,
                                 OptionalError* error) {
  std::string to(destination);
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return fail(error, EEXIST, to);
  if (!copyTree(std::string(source), to, error)) {
    // Cleanup runs only if something was created, so a source error from copyTree is kept.
    if (lstat(to.c_str(), &st) == 0) removeTree(to, nullptr);
    return false;
  }
  return true;
}

bool FileManager::removeItemAtPath(std::string_view path, OptionalError* error) {
  return removeTree(std::string(path), error);
}

bool FileManager::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                        OptionalError* error) {
  std::string dir(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An empty path fails with ENOENT.
  if (dir.empty()) return fail(error, ENOENT, path);
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  int err = errno;
  if (!withIntermediateDirectories) return fail(error, err, dir);
  struct stat st;
  // With intermediates, an existing directory is success but an existing file is EEXIST.
  if (err == EEXIST) {
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return fail(error, EEXIST, dir);
  }
  // Only a missing parent (ENOENT) is repaired by recursing upward; other errors are returned.
  if (err != ENOENT) return fail(error, err, dir);
  std::string parent = parentOf(dir);
  if (parent == dir || !createDirectoryAtPath(parent, true, error)) return false;
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  err = errno;
  // Another process may create the directory between the two mkdir calls; that still counts as
  // success.
  if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return fail(error, err, dir);
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(
    std::string_view path, OptionalError* error) {
  std::string dir(path);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    fail(error, errno, dir);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(d);
  // readdir order is unspecified; sorting makes copies and removals visit entries in name order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fnd
