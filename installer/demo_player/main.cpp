// A stand-in Quave player for the demo package: one window that says what it is. It is what the
// demo installs, finds running and launches.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Quave");
  window.setStyleSheet("background: #1d1f27; color: #e8e8ec;");
  auto* layout = new QVBoxLayout(&window);
  auto* title = new QLabel("Quave");
  title->setStyleSheet("font-size: 28pt; font-weight: bold;");
  auto* text = new QLabel("Demo player, installed by the Quave installer.\nNothing to play yet.");
  layout->addWidget(title, 0, Qt::AlignCenter);
  layout->addWidget(text, 0, Qt::AlignCenter);
  window.resize(420, 240);
  window.show();
  return app.exec();
}
