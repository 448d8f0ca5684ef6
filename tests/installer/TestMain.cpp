// The installer tests need a Qt application on the main thread (offscreen unless told otherwise).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  static int qtArgc = 1;
  QApplication app(qtArgc, argv);
  return RUN_ALL_TESTS();
}
