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

// One application for the program, ended after the last test: Qt then releases what it took from
// the system's font libraries, which a leak check would otherwise report.
class Application : public ::testing::Environment {
 public:
  QApplication& get() {
    if (!app_) {
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    return *app_;
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[21] = "test_platform_appkit";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

Application* const gApplication =
    static_cast<Application*>(::testing::AddGlobalTestEnvironment(new Application));

QApplication& application() { return gApplication->get(); }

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
