// Files, directories, the user's directories and the main bundle, on the real file system.
#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/URL.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

using namespace fnd;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Sets an environment variable for the scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileManager, UserDirectories) {
  ScopedEnv home("HOME", "/home/quave");
  struct Case {
    const char* tmpdir;
    const char* temporary;
    const char* cache;
    const char* caches;
  } cases[] = {
      {nullptr, "/tmp/", nullptr, "/home/quave/.cache"},
      {"/var/tmp", "/var/tmp/", "/x/cache", "/x/cache"},
      {"/var/tmp/", "/var/tmp/", "/x/cache/", "/x/cache/"},
      // Relative values are not directories one can rely on: fall back.
      {"relative", "/tmp/", "relative", "/home/quave/.cache"},
      {"", "/tmp/", "", "/home/quave/.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(NSTemporaryDirectory(), c.temporary);
    EXPECT_EQ(userCachesDirectory(), c.caches);
  }
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(SearchPathDirectory::CachesDirectory,
                                                SearchPathDomainMask::UserDomainMask, true),
            std::vector<std::string>{"/home/quave/.cache"});
}

class FileManagerFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTempDir("filemanager-test"); }
  void TearDown() override { fm.removeItemAtPath(dir_); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  FileManager& fm = FileManager::defaultManager();
  std::string dir_;
};

TEST_F(FileManagerFiles, MoveNeverReplacesAnExistingItem) {
  writeFile(path("a"), "new");
  writeFile(path("b"), "old");
  OptionalError error;
  EXPECT_FALSE(fm.moveItemAtPath(path("a"), path("b"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), EEXIST);
  EXPECT_EQ(readFile(path("a")), "new");
  EXPECT_EQ(readFile(path("b")), "old");

  EXPECT_TRUE(fm.moveItemAtPath(path("a"), path("c"), &error));
  EXPECT_FALSE(fm.fileExistsAtPath(path("a")));
  EXPECT_EQ(readFile(path("c")), "new");

  EXPECT_FALSE(fm.moveItemAtPath(path("missing"), path("d"), &error));
  EXPECT_EQ(error->code(), ENOENT);
}

TEST_F(FileManagerFiles, MoveAcrossFileSystemsCopiesThenRemoves) {
  // /dev/shm is a different file system from the temporary directory on most machines; where it
  // is not, this is an ordinary rename and still must hold.
  std::string shm = "/dev/shm/filemanager-test-" + std::to_string(getpid());
  fm.createDirectoryAtPath(path("tree/sub"), true);
  writeFile(path("tree/sub/f"), "data");
  symlink("sub/f", path("tree/link").c_str());
  ASSERT_TRUE(fm.moveItemAtPath(path("tree"), shm));
  EXPECT_EQ(readFile(shm + "/sub/f"), "data");
  EXPECT_EQ(readFile(shm + "/link"), "data");
  EXPECT_FALSE(fm.fileExistsAtPath(path("tree")));
  fm.removeItemAtPath(shm);
}

TEST_F(FileManagerFiles, CreateAndRemoveDirectoryTrees) {
  OptionalError error;
  EXPECT_FALSE(fm.createDirectoryAtPath(path("x/y/z"), false, &error));
  EXPECT_EQ(error->code(), ENOENT);
  EXPECT_TRUE(fm.createDirectoryAtPath(path("x/y/z"), true));
  EXPECT_TRUE(fm.createDirectoryAtPath(path("x/y/z"), true));  // already there
  bool isDir = false;
  EXPECT_TRUE(fm.fileExistsAtPath(path("x/y/z"), &isDir));
  EXPECT_TRUE(isDir);
  writeFile(path("x/y/file"), "f");
  EXPECT_FALSE(fm.createDirectoryAtPath(path("x/y/file"), true, &error));
  EXPECT_EQ(error->code(), EEXIST);

  // Removing a link removes the link, not what it points to.
  symlink(path("x").c_str(), path("link").c_str());
  EXPECT_TRUE(fm.removeItemAtPath(path("link")));
  EXPECT_TRUE(fm.fileExistsAtPath(path("x/y/file")));
  EXPECT_TRUE(fm.removeItemAtPath(path("x")));
  EXPECT_FALSE(fm.fileExistsAtPath(path("x")));
  EXPECT_FALSE(fm.removeItemAtPath(path("x"), &error));
  EXPECT_EQ(error->code(), ENOENT);
}

TEST(URL, Parsing) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* last;
  } cases[] = {
      {"https://static.example.com/watch/customer-trial/version.json", "https",
       "static.example.com", "/watch/customer-trial/version.json", "version.json"},
      {"https://127.0.0.1:8443/pkg/Quave.pkg?x=1", "https", "127.0.0.1", "/pkg/Quave.pkg",
       "Quave.pkg"},
      {"http://h/a%20b/", "http", "h", "/a b/", "a b"},
      {"https://h", "https", "h", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::URLWithString(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->lastPathComponent(), c.last);
  }
  for (const char* bad :
       {"", "not a url", "example.com/Quave.pkg", "https://", "https://h:99999/", "/tmp/file"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
  auto dsn = URL::URLWithString("https://0123abcd:4567ef@vigil.example.com/13");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->user(), "0123abcd");
  EXPECT_EQ(dsn->password(), "4567ef");
  EXPECT_EQ(dsn->path(), "/13");

  URL file = URL::fileURLWithPath("/tmp/a b/tmp-Quave.pkg");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b/tmp-Quave.pkg");
  EXPECT_EQ(file.path(), "/tmp/a b/tmp-Quave.pkg");
  EXPECT_EQ(URL::URLWithString(file.absoluteString())->path(), file.path());
}

TEST(Bundle, DeclaredInformationAndExecutablePath) {
  Bundle::declareMainBundle(
      {"Quave Installer", "com.example.QuaveInstaller", "QuaveInstaller", "7", "1.2"});
  Value info = Bundle::mainBundle().infoDictionary();
  EXPECT_EQ(info.get(kCFBundleNameKey).string(), "Quave Installer");
  EXPECT_EQ(info.get(kCFBundleIdentifierKey).string(), "com.example.QuaveInstaller");
  EXPECT_EQ(info.get(kCFBundleExecutableKey).string(), "QuaveInstaller");
  EXPECT_EQ(info.get(kCFBundleVersionKey).string(), "7");
  EXPECT_EQ(info.get(kCFBundleShortVersionStringKey).string(), "1.2");
  EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "com.example.QuaveInstaller");

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bundle::mainBundle().executablePath(), std::string(exe, size_t(n)));
  EXPECT_EQ(Bundle::mainBundle().bundlePath() + "/" +
                URL::fileURLWithPath(std::string(exe, size_t(n))).lastPathComponent(),
            Bundle::mainBundle().executablePath());
}

}  // namespace
