// The package installer, run as a child process against packages made here, into a temporary
// $XDG_DATA_HOME.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/FileManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestWait.h"

using namespace fnd;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Entry {
  std::string name;
  enum Kind { File, Dir, Link, HardLink, Fifo } kind = File;
  std::string content{};  // file content, or link target
  int mode = 0644;
};

void addEntry(struct archive* a, const Entry& e) {
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.name.c_str());
  archive_entry_set_perm(entry, e.mode);
  switch (e.kind) {
    case Entry::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, la_int64_t(e.content.size()));
      break;
    case Entry::Dir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      break;
    case Entry::Link:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      break;
    case Entry::HardLink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      break;
    case Entry::Fifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
  }
  archive_write_header(a, entry);
  if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
  archive_entry_free(entry);
}

// Writes a gzip-compressed tar with exactly these entries (names as given: absolute names and
// ".." stay as they are, which ordinary tar tools would not allow).
void writePackage(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) addEntry(a, e);
  archive_write_close(a);
  archive_write_free(a);
}

// A package of a small application and one file of `bytes` zero bytes: a few kilobytes of gzip.
void writeZeroBomb(const std::string& path, size_t bytes) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  addEntry(a, {"Quave/share/VERSION", Entry::File, "bomb"});
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "Quave/share/zeros");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, la_int64_t(bytes));
  archive_write_header(a, entry);
  std::string chunk(1 << 20, '\0');
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, chunk.size());
    archive_write_data(a, chunk.data(), n);
    left -= n;
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

// A gzip stream of one tar header that announces a file of 8 GB and then ends: what the
// installer decides from the header alone, before any data could be written.
void writeLyingHeader(const std::string& path) {
  char header[512] = {};
  strcpy(header, "Quave/huge");
  memcpy(header + 100, "0000644", 8);
  memcpy(header + 108, "0000000", 8);
  memcpy(header + 116, "0000000", 8);
  memcpy(header + 124, "77777777777", 12);
  memcpy(header + 136, "00000000000", 12);
  header[156] = '0';
  memcpy(header + 257, "ustar", 6);
  memcpy(header + 263, "00", 2);
  memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  snprintf(header + 148, 8, "%06o", sum);
  std::string bytes(header, sizeof header);
  bytes += std::string(64 * 1024, 'x');  // a little of the promised data

  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

const char* const kDesktopEntry =
    "[Desktop Entry]\nType=Application\nName=Quave\nExec=@XDG_DATA_HOME@/Quave/bin/quave\n";

std::vector<Entry> goodPackage(const std::string& version) {
  return {
      {"./", Entry::Dir, ""},
      {"./Quave/", Entry::Dir, ""},
      {"./Quave/bin/", Entry::Dir, ""},
      {"./Quave/bin/quave", Entry::File, "#!/bin/sh\necho quave " + version + "\n", 0755},
      {"./Quave/bin/quave-player", Entry::Link, "quave"},
      {"./Quave/share/VERSION", Entry::File, version},
      {"./applications/", Entry::Dir, ""},
      {"./applications/com.example.Quave.desktop", Entry::File, kDesktopEntry},
  };
}

std::vector<Entry> withExtra(std::vector<Entry> extra, const std::string& version = "9.9") {
  auto entries = goodPackage(version);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

struct Outcome {
  int status = -1;
  std::string err;  // standard error

  std::string lastLine() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
  }
};

class PackageInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("pkg-installer-test");
    ASSERT_FALSE(dir_.empty());
    data_ = dir_ + "/data";
    environment_ = {"XDG_DATA_HOME=" + data_};
  }
  void TearDown() override {
    if (mounted_) umount2(data_.c_str(), MNT_DETACH);
    FileManager::defaultManager().removeItemAtPath(dir_);
  }

  // Runs the installer with these arguments (an empty one stands for the package) and returns
  // its exit status and standard error.
  Outcome run(const std::string& package, std::vector<std::string> args) {
    for (auto& a : args) {
      if (a.empty()) a = package;
    }
    testsupport::ChildOutcome child = testsupport::runChild(PKG_INSTALLER_PATH, args, options());
    return {child.status(), child.output};
  }
  // Standard error collected, and the data directory set.
  testsupport::ChildOptions options() {
    testsupport::ChildOptions options = testsupport::capturing(testsupport::Capture::Error);
    options.environment = environment_;
    return options;
  }
  Outcome run(const std::string& package) {
    return run(package, {"-pkg", "", "-target", "CurrentUserHomeDirectory"});
  }
  int install(const std::string& package) {
    return run(package, {"-dumplog", "-verbose", "-pkg", "", "-target", "CurrentUserHomeDirectory"})
        .status;
  }

  // A failed install: exit status 1 and exactly one line on standard error that names the
  // reason (run without -verbose, so nothing else is printed).
  void expectFailure(const std::string& package, const std::string& reason) {
    Outcome r = run(package);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("installer: The install failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  }

  std::string package(const std::vector<Entry>& entries, const std::string& name = "Quave.pkg") {
    std::string path = dir_ + "/" + name;
    writePackage(path, entries);
    return path;
  }

  // Every path under the data directory, with file contents and link targets, so that "nothing
  // changed" is one comparison.
  std::string snapshot(const std::string& path = "") {
    std::string full = data_ + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      readlink(full.c_str(), target, sizeof target - 1);
      return path + " -> " + target + "\n";
    }
    if (!S_ISDIR(st.st_mode)) return path + " = " + readFile(full) + "\n";
    std::string out = path + "/\n";
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(full);
    for (auto& name : names.value()) {
      out += snapshot(path + "/" + name);
    }
    return out;
  }

  std::vector<std::string> list(const std::string& path) {
    return FileManager::defaultManager().contentsOfDirectoryAtPath(path).value_or(
        std::vector<std::string>{});
  }

  // The installer's staging folders in the data directory.
  std::vector<std::string> stagingFolders() {
    std::vector<std::string> out;
    for (auto& name : list(data_)) {
      if (name.rfind(".pkg-install-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Mounts a tmpfs of this size as the data directory; false when this process may not mount.
  bool mountSmallFileSystem(const std::string& options) {
    mkdir(data_.c_str(), 0755);
    if (mount("tmpfs", data_.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  std::string dir_, data_;
  std::vector<std::string> environment_;  // the installer's, on top of this process's
  bool mounted_ = false;
};

TEST_F(PackageInstaller, InstallsAppDesktopEntryAndReceipt) {
  auto entries = withExtra({{"Quave/bin/open", Entry::File, "x", 04777},
                            {"Quave/locked/", Entry::Dir, ""},
                            {"Quave/self", Entry::Link, "bin/../share/./VERSION"}},
                           "2.1");
  Outcome r = run(package(entries),
                  {"-dumplog", "-verbose", "-pkg", "", "-target", "CurrentUserHomeDirectory"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lastLine(), "installer: The install was successful.");
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "2.1");
  struct stat st;
  ASSERT_EQ(stat((data_ + "/Quave/bin/quave").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(readFile(data_ + "/Quave/bin/quave-player"), readFile(data_ + "/Quave/bin/quave"));
  EXPECT_EQ(readFile(data_ + "/Quave/self"), "2.1");
  // Nobody else may write into the user's program, and no set-id bits survive.
  ASSERT_EQ(stat((data_ + "/Quave/bin/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(readFile(data_ + "/applications/com.example.Quave.desktop")
                .find("Exec=" + data_ + "/Quave/bin/quave\n"),
            std::string::npos);
  // Nothing but the installed items and the receipt is left in the data directory.
  EXPECT_EQ(list(data_), (std::vector<std::string>{".pkg-receipts", "Quave", "applications"}));
  EXPECT_EQ(list(data_ + "/.pkg-receipts"), (std::vector<std::string>{"Quave.receipt"}));
  std::string receipt = readFile(data_ + "/.pkg-receipts/Quave.receipt");
  EXPECT_NE(receipt.find("\nQuave\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("\napplications/com.example.Quave.desktop\n"), std::string::npos);
}

TEST_F(PackageInstaller, UpdateReplacesWhatTheEarlierInstallWrote) {
  auto v1 = withExtra({{"applications/com.example.QuaveOld.desktop", Entry::File, "old"}}, "1.0");
  ASSERT_EQ(install(package(v1)), 0);
  writeFile(data_ + "/Quave/share/left-from-1.0", "x");
  writeFile(data_ + "/applications/org.other.App.desktop", "other");
  writeFile(data_ + "/applications/mimeapps.list", "user's");
  ASSERT_EQ(install(package(goodPackage("2.0"))), 0);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "2.0");
  EXPECT_FALSE(
      FileManager::defaultManager().fileExistsAtPath(data_ + "/Quave/share/left-from-1.0"));
  // The desktop entry that only 1.0 had goes; other programs' and the user's files stay.
  EXPECT_EQ(list(data_ + "/applications"),
            (std::vector<std::string>{"com.example.Quave.desktop", "mimeapps.list",
                                      "org.other.App.desktop"}));
  EXPECT_EQ(readFile(data_ + "/applications/mimeapps.list"), "user's");
  EXPECT_EQ(list(data_), (std::vector<std::string>{".pkg-receipts", "Quave", "applications"}));
  EXPECT_EQ(readFile(data_ + "/.pkg-receipts/Quave.receipt").find("QuaveOld"), std::string::npos);
  // And a third install over the second.
  ASSERT_EQ(install(package(goodPackage("3.0"))), 0);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "3.0");
}

// Refused packages, run through the whole program: the refusals that need the package as a whole
// (links, duplicates, the system's desktop entries), and entries that would write outside the
// application. Each entry's own refusals, case by case, are in PackageEntry_test.cpp.
TEST_F(PackageInstaller, BadPackagesFailWithOneLineAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* reason;
  } cases[] = {
      {"absolute path", withExtra({{"/tmp/quave-evil", Entry::File, "x"}}), "absolute path"},
      {"dot-dot", withExtra({{"Quave/../../quave-evil", Entry::File, "x"}}), "\"..\""},
      {"dot-dot at the top", withExtra({{"../quave-evil", Entry::File, "x"}}), "\"..\""},
      {"absolute link", withExtra({{"Quave/etc", Entry::Link, "/etc"}}), "absolute path"},
      {"link leading outside", withExtra({{"Quave/up", Entry::Link, "../../.."}}), "leads outside"},
      {"link into another item", withExtra({{"Quave/apps", Entry::Link, "../applications"}}),
       "leads outside"},
      // Each of these reads as inside when taken as text; the file system follows the links.
      {"chain through a link to the folder",
       withExtra({{"Quave/sub/up", Entry::Link, ".."}, {"Quave/e1", Entry::Link, "sub/up/.."}}),
       "Quave/e1 is a link that leads outside"},
      {"chain to the home directory",
       withExtra({{"Quave/sub/up", Entry::Link, ".."},
                  {"Quave/a/b/c/", Entry::Dir, ""},
                  {"Quave/a/b/c/e2", Entry::Link, "../../../sub/up/../.."}}),
       "Quave/a/b/c/e2 is a link that leads outside"},
      {"chain listed before the links it uses",
       withExtra({{"Quave/e2", Entry::Link, "e1/x"},
                  {"Quave/e1", Entry::Link, "sub/up/.."},
                  {"Quave/sub/up", Entry::Link, ".."}}),
       "leads outside"},
      {"link to a link",
       withExtra({{"Quave/x/y/top", Entry::Link, "../.."},
                  {"Quave/alias", Entry::Link, "x/y/top"},
                  {"Quave/esc", Entry::Link, "alias/.."}}),
       "Quave/esc is a link that leads outside"},
      {"through a directory that is a link",
       withExtra({{"Quave/a/b/c/top", Entry::Link, "../../.."},
                  {"Quave/a/b/c/esc", Entry::Link, "top/.."}}),
       "Quave/a/b/c/esc is a link that leads outside"},
      {"loop of links",
       withExtra({{"Quave/l1", Entry::Link, "l2/x"}, {"Quave/l2", Entry::Link, "l1/y"}}), "loop"},
      {"entry written through an outside link",
       withExtra({{"Quave/dir", Entry::Link, "/tmp"}, {"Quave/dir/quave-evil", Entry::File, "x"}}),
       "absolute path"},
      {"entry written through an inside link",
       withExtra({{"Quave/dir", Entry::Link, "share"}, {"Quave/dir/VERSION", Entry::File, "x"}}),
       "written through the link Quave/dir"},
      {"link replacing a folder of the package", withExtra({{"Quave/share", Entry::Link, ".."}}),
       "appears twice"},
      {"name given twice", withExtra({{"Quave/share/VERSION", Entry::Link, "../bin/quave"}}),
       "appears twice"},
      {"hard link", withExtra({{"Quave/hard", Entry::HardLink, "Quave/share/VERSION"}}),
       "hard link"},
      {"device or fifo", withExtra({{"Quave/fifo", Entry::Fifo, ""}}), "not a file"},
      {"another program's desktop entry",
       withExtra({{"applications/org.other.Player.desktop", Entry::File, "x"}}),
       "desktop entry org.other.Player.desktop would hide another program's"},
      {"no application folder",
       {{"applications/com.example.Quave.desktop", Entry::File, kDesktopEntry}},
       "no application folder"},
      {"empty archive", {}, "empty"},
  };
  // A program installed for the whole system.
  std::string system = dir_ + "/system";
  ASSERT_TRUE(FileManager::defaultManager().createDirectoryAtPath(system + "/applications", true));
  writeFile(system + "/applications/org.other.Player.desktop", "system");
  environment_.push_back("XDG_DATA_DIRS=/nonexistent:" + system);
  // An earlier installation and files of the user's that every failure must leave as they were.
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  writeFile(data_ + "/applications/mimeapps.list", "user's");
  mkdir((data_ + "/Trash").c_str(), 0700);
  mkdir((data_ + "/Trash/files").c_str(), 0700);
  writeFile(data_ + "/Trash/files/mine", "user's");
  std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(package(c.entries, "bad.pkg"), c.reason);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath("/tmp/quave-evil"));
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(dir_ + "/quave-evil"));
  }
}

TEST_F(PackageInstaller, RefusesToReplaceWhatNoReceiptOfTheApplicationRecords) {
  struct Case {
    const char* name;
    std::string path;          // the user's own item, relative to the data directory
    std::string receiptOwner;  // an application whose receipt exists ("" none)
    std::string receiptItems;
  } cases[] = {
      {"a folder with the application's name", "Quave/mine", "", ""},
      {"a desktop entry with the package's name", "applications/com.example.Quave.desktop", "", ""},
      {"another application's receipt claims it", "Quave/mine", "Other", "Quave\n"},
      {"the receipt lists only the folder", "applications/com.example.Quave.desktop", "Quave",
       "Quave\n"},
      {"an edited receipt lists it with a path", "Quave/mine", "Quave", "./Quave\n/Quave\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileManager::defaultManager().removeItemAtPath(data_);
    std::string full = data_ + "/" + c.path;
    ASSERT_TRUE(
        FileManager::defaultManager().createDirectoryAtPath(full.substr(0, full.rfind('/')), true));
    writeFile(full, "user's");
    if (!c.receiptOwner.empty()) {
      mkdir((data_ + "/.pkg-receipts").c_str(), 0755);
      writeFile(data_ + "/.pkg-receipts/" + c.receiptOwner + ".receipt", c.receiptItems);
    }
    std::string before = snapshot();
    std::string existing = c.path.substr(0, c.path.rfind("/mine"));
    expectFailure(package(goodPackage("1.0")),
                  data_ + "/" + existing + " already exists and no earlier install of Quave");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(PackageInstaller, PackagesLargerThanTheFreeSpaceFailBeforeFillingTheDisk) {
  if (!mountSmallFileSystem("size=8m,nr_inodes=400")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno)
                 << "); the space checks need root";
  }
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  std::string before = snapshot();
  struct statvfs vfs;
  ASSERT_EQ(statvfs(data_.c_str(), &vfs), 0);
  auto freeBlocks = vfs.f_bfree;

  std::string bomb = dir_ + "/bomb.pkg";
  writeZeroBomb(bomb, 64 << 20);
  EXPECT_LT(readFile(bomb).size(), 200u * 1024);
  std::vector<Entry> manyFiles = goodPackage("2.0");
  for (int i = 0; i < 600; ++i) manyFiles.push_back({"Quave/f" + std::to_string(i), Entry::File});
  struct Case {
    const char* name;
    std::string package;
  } cases[] = {
      {"64 MB of zeros", bomb},
      {"more files than the file system holds", package(manyFiles, "many.pkg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.package, "not enough free space in " + data_);
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(statvfs(data_.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bfree, freeBlocks);  // no staging files left behind
  }
  // A package that fits still installs.
  ASSERT_EQ(install(package(goodPackage("2.0"))), 0);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "2.0");
}

TEST_F(PackageInstaller, SizeAnnouncedInAHeaderIsCheckedBeforeWriting) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  std::string before = snapshot();
  writeLyingHeader(dir_ + "/lying.pkg");
  // 8 GB is over the ceiling and, on most test machines, over the free space: either reason.
  Outcome r = run(dir_ + "/lying.pkg");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("more than 4096 MB") != std::string::npos ||
              r.err.find("not enough free space") != std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PackageInstaller, DamagedOrMissingFilesFail) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  std::string before = snapshot();
  std::string good = readFile(package(goodPackage("2.0"), "good.pkg"));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", std::string(4096, '\x5a')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not gzip", "Quave/bin/quave\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_ + "/damaged.pkg", c.bytes);
    expectFailure(dir_ + "/damaged.pkg", "");
    EXPECT_EQ(snapshot(), before);
  }
  expectFailure(dir_ + "/missing.pkg", "cannot open the package");
  expectFailure(dir_, "is not a file");  // a directory is no package
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PackageInstaller, FailureWhileSwitchingOverRestoresTheOldInstallation) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  // The app directory can be switched, but the desktop entry cannot be placed: "applications"
  // is a file now. The new app directory must not stay behind.
  FileManager::defaultManager().removeItemAtPath(data_ + "/applications");
  writeFile(data_ + "/applications", "not a directory");
  std::string before = snapshot();
  expectFailure(package(goodPackage("2.0")), "applications");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "1.0");
}

TEST_F(PackageInstaller, AKilledInstallLeavesItsStagingFolderToTheNextRunOnly) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  // With -verbose the installer logs every entry it unpacks: for this package far more than a pipe
  // holds. Its log is not read until it has been killed, so it cannot get past the unpacking.
  auto entries = goodPackage("2.0");
  for (int i = 0; i < 5000; ++i) {
    entries.push_back({"Quave/files/f" + std::to_string(i), Entry::File, "x"});
  }
  testsupport::ChildProcess killed = testsupport::ChildProcess::spawn(
      PKG_INSTALLER_PATH,
      {"-verbose", "-pkg", package(entries, "many.pkg"), "-target", "CurrentUserHomeDirectory"},
      options());
  std::vector<std::string> staging;
  ASSERT_TRUE(testwait::waitFor([&] {
    staging = stagingFolders();
    return staging.size() == 1 && FileManager::defaultManager().fileExistsAtPath(
                                      data_ + "/" + staging[0] + "/new/Quave/files/f0");
  })) << killed.wait().output;

  // An install beside it leaves the folder in use alone.
  ASSERT_EQ(install(package(goodPackage("3.0"))), 0);
  EXPECT_EQ(stagingFolders(), staging);

  killed.kill(SIGKILL);
  testsupport::ChildOutcome outcome = killed.wait();
  EXPECT_EQ(outcome.termSignal, SIGKILL) << outcome.output;
  EXPECT_EQ(stagingFolders(), staging);  // nothing could remove it

  // The next install removes it, and installs.
  Outcome r = run(package(goodPackage("4.0")),
                  {"-verbose", "-pkg", "", "-target", "CurrentUserHomeDirectory"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("removed " + staging[0] + ", left by an install that did not finish"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(list(data_), (std::vector<std::string>{".pkg-receipts", "Quave", "applications"}));
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "4.0");
}

TEST_F(PackageInstaller, OnlyUnlockedStagingFoldersOfTheUserAreRemoved) {
  auto& files = FileManager::defaultManager();
  std::string outside = dir_ + "/outside";
  ASSERT_TRUE(files.createDirectoryAtPath(outside, true));
  writeFile(outside + "/keep", "user's");
  ASSERT_TRUE(files.createDirectoryAtPath(data_, true));
  auto folder = [&](const std::string& name) {
    std::string path = data_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << name;
    writeFile(path + "/file", "x");
    return path;
  };
  // Left by a killed run: a folder without write permission inside, links out of it.
  std::string stale = folder(".pkg-install-Stale1");
  mkdir((stale + "/locked").c_str(), 0700);
  writeFile(stale + "/locked/file", "x");
  chmod((stale + "/locked").c_str(), 0500);
  ASSERT_EQ(symlink(outside.c_str(), (stale + "/folder-link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (stale + "/file-link").c_str()), 0);
  // In use by a live process, which holds its lock.
  std::string held = folder(".pkg-install-Held01");
  int heldFd = open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(heldFd, LOCK_EX), 0);
  // Named like a staging folder but not one, or named otherwise.
  ASSERT_EQ(symlink(outside.c_str(), (data_ + "/.pkg-install-Link01").c_str()), 0);
  writeFile(data_ + "/.pkg-install-File01", "user's");
  folder(".pkg-install-abc");
  folder(".pkg-install-Abc1234");
  folder("pkg-install-Abc123");
  // Another user's (only root can make one).
  std::string other = folder(".pkg-install-Other1");
  bool otherUser = chown(other.c_str(), 65534, 65534) == 0;

  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  close(heldFd);
  std::vector<std::string> left = {".pkg-install-Abc1234",
                                   ".pkg-install-File01",
                                   ".pkg-install-Held01",
                                   ".pkg-install-Link01",
                                   ".pkg-install-abc",
                                   ".pkg-receipts",
                                   "Quave",
                                   "applications",
                                   "pkg-install-Abc123"};
  if (otherUser) left.insert(left.begin() + 4, ".pkg-install-Other1");
  EXPECT_EQ(list(data_), left);
  EXPECT_EQ(readFile(held + "/file"), "x");
  EXPECT_EQ(readFile(outside + "/keep"), "user's");
  EXPECT_EQ(list(outside), (std::vector<std::string>{"keep"}));
}

TEST_F(PackageInstaller, CommandLineErrors) {
  std::string pkg = package(goodPackage("1.0"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no package", {"-target", "CurrentUserHomeDirectory"}},
      {"other target", {"-pkg", pkg, "-target", "/"}},
      {"no target", {"-pkg", pkg}},
      {"unknown flag", {"-pkg", pkg, "-target", "CurrentUserHomeDirectory", "-force"}},
      {"missing value", {"-target", "CurrentUserHomeDirectory", "-pkg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(pkg, c.args).status, 2);
  }
  EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(data_ + "/Quave"));
}

}  // namespace
