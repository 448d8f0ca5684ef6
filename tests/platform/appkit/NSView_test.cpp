// The controls over their Qt widgets, shown in a window of the offscreen platform.
#include "platform/appkit/NSView.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

using appkit::NSProgressIndicator;

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "test_platform_appkit";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Lets the event loop run until it has nothing left, so every repaint asked for has happened.
void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(NSProgressIndicatorTest, RepaintsOnlyWhenWhatTheBarShowsChanges) {
  application();
  QWidget window;
  auto* bar = new QProgressBar(&window);
  bar->setRange(0, 100);
  (new QVBoxLayout(&window))->addWidget(bar);
  window.show();
  settle();
  NSProgressIndicator indicator(bar);
  PaintCounter counter;
  bar->installEventFilter(&counter);

  // A download reports far more often than the bar moves: 200 reports within one percent.
  for (int i = 0; i < 200; ++i) {
    indicator.setDoubleValue(42.1 + i * 0.001);
    indicator.updateLayer();
    settle();
  }
  EXPECT_EQ(bar->value(), 42);
  EXPECT_LE(counter.paints, 3);

  // Each visible step is still drawn.
  int before = counter.paints;
  for (int percent = 43; percent <= 47; ++percent) {
    indicator.setDoubleValue(percent);
    indicator.updateLayer();
    settle();
  }
  EXPECT_EQ(bar->value(), 47);
  EXPECT_GE(counter.paints - before, 5);
}

}  // namespace
