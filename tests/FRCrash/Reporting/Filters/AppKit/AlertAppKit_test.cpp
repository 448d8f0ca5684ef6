// The alert filter in a program that links the Qt presenter: a message box when there is a Qt
// application, answered by pressing its buttons; the headless answer when there is none.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdlib>

#include "FRCrash/Reporting/Filters/FRCrashReportFilterAlert.h"
#include "platform/foundation/Dispatch.h"

using fnd::Value;

namespace {

struct Answer {
  bool called = false;
  bool completed = false;
  Value reports;
  fnd::OptionalError error;
};

Answer runAlert(const std::shared_ptr<FRCrashReportFilterAlert>& alert, const Value& reports) {
  Answer answer;
  alert->filterReports(reports, [&](Value list, bool completed, fnd::OptionalError error) {
    EXPECT_TRUE(fnd::isMainThread());
    answer = {true, completed, std::move(list), std::move(error)};
  });
  EXPECT_FALSE(answer.called) << "the alert must wait for the main queue";
  EXPECT_TRUE(fnd::RunLoop::runUntil([&] { return answer.called; }, 60));
  return answer;
}

const Value kReports = Value::array({Value("first"), Value("second")});

// Nobody can answer a question there: the chain stops, with an error that says so (it is no
// one's "don't send").
TEST(AlertAppKitTest, WithoutAnApplicationAQuestionStopsWithAnErrorAndANoticeLetsReportsThrough) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  ASSERT_TRUE(FRCrashAlertViewProcess::presenter()) << "linking the library installs it";
  Answer question = runAlert(
      FRCrashReportFilterAlert::filterWithTitle("Crash", "Send?", "Send", "Don't send"), kReports);
  EXPECT_FALSE(question.completed);
  ASSERT_TRUE(question.error);
  EXPECT_EQ(question.error->domain(), "FRCrashReportFilterAlert");
  EXPECT_EQ(question.error->localizedDescription(),
            "Nobody could be asked \"Crash\": the reports were not sent.");
  Answer notice = runAlert(
      FRCrashReportFilterAlert::filterWithTitle("Crash", "Sending.", "OK", std::nullopt), kReports);
  EXPECT_TRUE(notice.completed);
  EXPECT_TRUE(notice.reports.isIdenticalTo(kReports));
}

TEST(AlertAppKitTest, WithAnApplicationTheMessageBoxAsksAndItsButtonsAnswer) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "AlertAppKitTest";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  for (int button : {0, 1}) {
    SCOPED_TRACE(button);
    QString text, informative;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Presses the button once the box is up (the box runs its own modal loop).
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      presser.stop();
      text = box->text();
      informative = box->informativeText();
      icon = box->icon();
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      box->buttons().at(button)->click();
    });
    presser.start(20);
    Answer answer = runAlert(FRCrashReportFilterAlert::filterWithTitle(
                                 "Crash detected", "Send the report?", "Send", "Don't send"),
                             kReports);
    EXPECT_EQ(text, "Crash detected");
    EXPECT_EQ(informative, "Send the report?");
    EXPECT_EQ(buttons, (QStringList{"Send", "Don't send"}));
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(answer.completed, button == 0);
    EXPECT_FALSE(answer.error);
    EXPECT_TRUE(answer.reports.isIdenticalTo(kReports));
  }
}

// A Qt program of its own runs Qt's loop and never our run loop: the main queue's stand-in runs
// the alert's job, and the box is still shown by the GUI thread.
TEST(AlertAppKitTest, AQtProgramThatDoesNotDriveTheMainQueueGetsTheBoxOnItsGuiThread) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "AlertAppKitTest";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  fnd::MainQueue::setStandInDelay(0.05);
  bool boxOnGuiThread = false;
  QTimer presser;
  QObject::connect(&presser, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    presser.stop();
    boxOnGuiThread = box->thread() == app.thread();
    box->buttons().at(0)->click();
  });
  presser.start(20);
  std::atomic<bool> called{false}, completed{false};
  FRCrashReportFilterAlert::filterWithTitle("Crash detected", "Send the report?", "Send",
                                            "Don't send")
      ->filterReports(kReports, [&](Value, bool done, fnd::OptionalError) {
        completed = done;
        called = true;
      });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (called) loop.quit();
  });
  poll.start(20);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  fnd::MainQueue::setStandInDelay(fnd::MainQueue::kDefaultStandInDelay);
  EXPECT_TRUE(called);
  EXPECT_TRUE(completed);
  EXPECT_TRUE(boxOnGuiThread);
}

}  // namespace
