// The crash folder is named after the bundle: whatever the name holds, the folder stays inside the
// caches directory's crash folder, and ordinary names are kept as they are, so that the reports of
// existing installs are still found.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "FRCrash/Recording/FRCrash.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/ScratchDir.h"

namespace {

TEST(FRCrashFolderName, NamesThatWouldLeaveTheCrashFolderAreMadeSafeAndOrdinaryOnesKept) {
  struct Case {
    std::string bundleName;
    std::string folder;
  } const cases[] = {
      {"Quave", "Quave"},
      {"Quave Player", "Quave Player"},
      {"Quave.app v2.1", "Quave.app v2.1"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"Lecteur vid\xc3\xa9o \xe2\x96\xb6", "Lecteur vid\xc3\xa9o \xe2\x96\xb6"},
      {"", "Unknown"},
      {".", "Unknown"},
      {"..", "Unknown"},
      {"/", "-"},
      {"a/../../x", "a-..-..-x"},
      {"../..", "..-.."},
      {"/etc", "-etc"},
      {"line\nbreak\ttab\x1b\x7f", "line-break-tab--"},
  };
  for (const Case& c : cases) {
    std::string folder = FRCrash::folderNameForBundleName(c.bundleName);
    EXPECT_EQ(folder, c.folder) << "bundle name \"" << c.bundleName << "\"";
    EXPECT_EQ(folder.find('/'), std::string::npos);
    EXPECT_NE(folder, "..");
    EXPECT_NE(folder, ".");
  }
}

TEST(FRCrashFolderName, TheFacadesFolderForAnEscapingBundleNameIsInsideTheCacheDirectory) {
  testsupport::ScratchDir cache;
  const char* saved = getenv("XDG_CACHE_HOME");
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  fnd::Bundle::declareMainBundle({"../../escaped", "com.example.Escape", "escape", "1", "1.0"});

  std::shared_ptr<FRCrash> crash = FRCrash::init();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->basePath(), cache.path() + "/FRCrash/..-..-escaped");

  if (saved != nullptr) {
    setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace

namespace {

// Before install, a new bundle name moves the default folder with it; a folder the program set
// stays where it was put.
TEST(FRCrashFolderName, ANewBundleNameBeforeInstallMovesOnlyTheDefaultFolder) {
  testsupport::ScratchDir cache;
  const char* saved = getenv("XDG_CACHE_HOME");
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);

  std::shared_ptr<FRCrash> crash = FRCrash::init();
  ASSERT_TRUE(crash);
  crash->setBundleName("Renamed/Player");
  EXPECT_EQ(crash->bundleName(), "Renamed/Player");
  EXPECT_EQ(crash->basePath(), cache.path() + "/FRCrash/Renamed-Player");
  crash->setBasePath(cache.path() + "/elsewhere");
  crash->setBundleName("Third");
  EXPECT_EQ(crash->basePath(), cache.path() + "/elsewhere");

  if (saved != nullptr) {
    setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
