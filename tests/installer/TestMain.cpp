// The installer tests need a Qt application on the main thread (offscreen unless told otherwise).
//
// Crash reporting is set up once per process, so it is set up here, under a cache directory that
// lives as long as the program, rather than inside the first test's sandbox: the breadcrumbs of
// every test then land in one directory that stays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "installer/VELAppUtils.h"
#include "platform/foundation/Dispatch.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  static int qtArgc = 1;
  QApplication app(qtArgc, argv);
  // The tests drive the main queue on this thread (its jobs touch the installer's widgets): no
  // stand-in runs them between the tests' loops.
  fnd::MainQueue::setStandInDelay(-1);

  std::string cache = (std::filesystem::temp_directory_path() / "installer-cache-XXXXXX").string();
  if (!mkdtemp(cache.data())) return 1;
  const char* saved = getenv("XDG_CACHE_HOME");
  std::string previous = saved ? saved : "";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  vel::VELAppUtils::setupVigil();
  if (saved)
    setenv("XDG_CACHE_HOME", previous.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");

  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);
  return result;
}
