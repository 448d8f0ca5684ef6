// Modal alerts: a message, an informative text, buttons in the order they were added, and a
// style. Running one blocks the calling (main) thread until the user presses a button and
// returns 1000 for the first button, 1001 for the second, and so on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

enum NSAlertStyle : int {
  NSWarningAlertStyle = 0,
  NSInformationalAlertStyle = 1,
  NSCriticalAlertStyle = 2,
};

inline constexpr long NSAlertFirstButtonReturn = 1000;
inline constexpr long NSAlertSecondButtonReturn = 1001;
inline constexpr long NSAlertThirdButtonReturn = 1002;
// The alert went away without a button being pressed.
inline constexpr long NSModalResponseAbort = -1001;

class NSAlert {
 public:
  NSAlert() = default;

  // The older constructor: a default button and optional alternate and other buttons, added in
  // that order; informativeText is used as it stands.
  static std::shared_ptr<NSAlert> alertWithMessageText(
      const std::string& message, const std::string& defaultButton,
      const std::optional<std::string>& alternateButton,
      const std::optional<std::string>& otherButton, const std::string& informativeText);

  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& messageText() const { return messageText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  void setAlertStyle(NSAlertStyle style) { style_ = style; }
  NSAlertStyle alertStyle() const { return style_; }

  // Shows the alert as a modal message box and waits for the answer. An alert without buttons
  // gets an "OK" button, as the platform does.
  long runModal();

 private:
  std::string messageText_;
  std::string informativeText_;
  std::vector<std::string> buttons_;
  NSAlertStyle style_ = NSWarningAlertStyle;
};

}  // namespace appkit
