// The package installer, run as a child process against packages made here, into a temporary
// $XDG_DATA_HOME.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/TestHttpsServer.h"

using namespace fnd;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Entry {
  std::string name;
  enum Kind { File, Dir, Link, HardLink, Fifo } kind = File;
  std::string content;  // file content, or link target
  int mode = 0644;
};

// Writes a gzip-compressed tar with exactly these entries (names as given: absolute names and
// ".." stay as they are, which ordinary tar tools would not allow).
void writePackage(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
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
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<Entry> goodPackage(const std::string& version) {
  return {
      {"./", Entry::Dir, ""},
      {"./Quave/", Entry::Dir, ""},
      {"./Quave/bin/", Entry::Dir, ""},
      {"./Quave/bin/quave", Entry::File, "#!/bin/sh\necho quave " + version + "\n", 0755},
      {"./Quave/bin/quave-player", Entry::Link, "quave"},
      {"./Quave/share/VERSION", Entry::File, version},
      {"./applications/", Entry::Dir, ""},
      {"./applications/com.example.Quave.desktop", Entry::File,
       "[Desktop Entry]\nType=Application\nName=Quave\nExec=@XDG_DATA_HOME@/Quave/bin/quave\n"},
  };
}

class PackageInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("pkg-installer-test");
    data_ = dir_ + "/data";
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override { FileManager::defaultManager().removeItemAtPath(dir_); }

  int install(const std::string& package,
              std::vector<std::string> args = {"-dumplog", "-verbose", "-pkg", "", "-target",
                                               "CurrentUserHomeDirectory"}) {
    for (auto& a : args) {
      if (a.empty()) a = package;
    }
    Task task;
    task.setLaunchPath(PKG_INSTALLER_PATH);
    task.setArguments(args);
    EXPECT_FALSE(task.launch());
    task.waitUntilExit();
    return task.terminationStatus();
  }

  std::string package(const std::vector<Entry>& entries, const std::string& name = "Quave.pkg") {
    std::string path = dir_ + "/" + name;
    writePackage(path, entries);
    return path;
  }

  // Every path under the data directory, with file contents, so that "nothing changed" is one
  // comparison.
  std::string snapshot(const std::string& path = "") {
    std::string full = data_ + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return path + " -> link\n";
    if (!S_ISDIR(st.st_mode)) return path + " = " + readFile(full) + "\n";
    std::string out = path + "/\n";
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(full);
    for (auto& name : names.value()) {
      out += snapshot(path + "/" + name);
    }
    return out;
  }

  std::string dir_, data_;
};

TEST_F(PackageInstaller, InstallsAppAndDesktopEntry) {
  ASSERT_EQ(install(package(goodPackage("2.1"))), 0);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "2.1");
  struct stat st;
  ASSERT_EQ(stat((data_ + "/Quave/bin/quave").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(readFile(data_ + "/Quave/bin/quave-player"), readFile(data_ + "/Quave/bin/quave"));
  EXPECT_NE(readFile(data_ + "/applications/com.example.Quave.desktop")
                .find("Exec=" + data_ + "/Quave/bin/quave\n"),
            std::string::npos);
  // Nothing but the installed items is left in the data directory.
  EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(data_).value(),
            (std::vector<std::string>{"Quave", "applications"}));
}

TEST_F(PackageInstaller, ReplacesAnExistingInstallationWhole) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  writeFile(data_ + "/Quave/share/left-from-1.0", "x");
  writeFile(data_ + "/applications/org.other.App.desktop", "other");
  ASSERT_EQ(install(package(goodPackage("2.0"))), 0);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "2.0");
  EXPECT_FALSE(
      FileManager::defaultManager().fileExistsAtPath(data_ + "/Quave/share/left-from-1.0"));
  // Other programs' desktop entries are not touched.
  EXPECT_EQ(readFile(data_ + "/applications/org.other.App.desktop"), "other");
  EXPECT_EQ(FileManager::defaultManager().contentsOfDirectoryAtPath(data_).value(),
            (std::vector<std::string>{"Quave", "applications"}));
}

TEST_F(PackageInstaller, BadPackagesFailAndChangeNothing) {
  auto withExtra = [](std::vector<Entry> extra) {
    auto entries = goodPackage("9.9");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"absolute path", withExtra({{"/tmp/quave-evil", Entry::File, "x"}})},
      {"dot-dot", withExtra({{"Quave/../../quave-evil", Entry::File, "x"}})},
      {"dot-dot at the top", withExtra({{"../quave-evil", Entry::File, "x"}})},
      {"absolute link", withExtra({{"Quave/etc", Entry::Link, "/etc"}})},
      {"link leading outside", withExtra({{"Quave/up", Entry::Link, "../../.."}})},
      {"link into another item", withExtra({{"Quave/apps", Entry::Link, "../applications"}})},
      {"hard link", withExtra({{"Quave/hard", Entry::HardLink, "Quave/share/VERSION"}})},
      {"device or fifo", withExtra({{"Quave/fifo", Entry::Fifo, ""}})},
      {"plain file at the top", withExtra({{"README", Entry::File, "x"}})},
      {"subdirectory of applications",
       withExtra({{"applications/sub/x.desktop", Entry::File, ""}})},
      {"empty archive", {}},
  };
  // An earlier installation that every failure must leave exactly as it was.
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install(package(c.entries, "bad.pkg")), 1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath("/tmp/quave-evil"));
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(dir_ + "/quave-evil"));
  }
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
    EXPECT_EQ(install(dir_ + "/damaged.pkg"), 1);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(install(dir_ + "/missing.pkg"), 1);
  EXPECT_EQ(install(dir_), 1);  // a directory is no package
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PackageInstaller, FailureWhileSwitchingOverRestoresTheOldInstallation) {
  ASSERT_EQ(install(package(goodPackage("1.0"))), 0);
  // The app directory can be switched, but the desktop entry cannot be placed: "applications"
  // is a file now. The new app directory must not stay behind.
  FileManager::defaultManager().removeItemAtPath(data_ + "/applications");
  writeFile(data_ + "/applications", "not a directory");
  std::string before = snapshot();
  EXPECT_EQ(install(package(goodPackage("2.0"))), 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readFile(data_ + "/Quave/share/VERSION"), "1.0");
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
    EXPECT_EQ(install(pkg, c.args), 2);
  }
  EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(data_ + "/Quave"));
}

}  // namespace
