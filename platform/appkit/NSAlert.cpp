#include "platform/appkit/NSAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace appkit {

std::shared_ptr<NSAlert> NSAlert::alertWithMessageText(
    const std::string& message, const std::string& defaultButton,
    const std::optional<std::string>& alternateButton,
    const std::optional<std::string>& otherButton, const std::string& informativeText) {
  auto alert = std::make_shared<NSAlert>();
  alert->setMessageText(message);
  alert->addButtonWithTitle(defaultButton.empty() ? "OK" : defaultButton);
  if (alternateButton) alert->addButtonWithTitle(*alternateButton);
  if (otherButton) alert->addButtonWithTitle(*otherButton);
  alert->setInformativeText(informativeText);
  return alert;
}

long NSAlert::runModal() {
  QMessageBox box(QApplication::activeWindow());
  switch (style_) {
    case NSInformationalAlertStyle:
      box.setIcon(QMessageBox::Information);
      break;
    case NSCriticalAlertStyle:
      box.setIcon(QMessageBox::Critical);
      break;
    default:
      box.setIcon(QMessageBox::Warning);
      break;
  }
  box.setWindowTitle(QApplication::applicationDisplayName());
  box.setText(QString::fromStdString(messageText_));
  box.setInformativeText(QString::fromStdString(informativeText_));
  std::vector<std::string> titles = buttons_;
  if (titles.empty()) titles.push_back("OK");
  std::vector<QPushButton*> buttons;
  for (const auto& title : titles) {
    // One role for all keeps the buttons in the order they were added. Qt reads "&" in a
    // button's text as a shortcut marker; doubled, it shows as the "&" the title holds.
    QString text = QString::fromStdString(title);
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    buttons.push_back(box.addButton(text, QMessageBox::ActionRole));
  }
  box.setDefaultButton(buttons.front());
  // Escape answers an alert only when it has a single button, which then is the answer.
  if (buttons.size() == 1) box.setEscapeButton(buttons.front());
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return NSAlertFirstButtonReturn + static_cast<long>(i);
  }
  return NSModalResponseAbort;
}

}  // namespace appkit
