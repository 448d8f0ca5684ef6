// The controls an interface file can hold, as thin handles over their Qt widgets. The window that
// loaded them owns the widgets; a control handle never outlives its window's use of it.
#pragma once

#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace appkit {

class NSView {
 public:
  explicit NSView(QWidget* widget) : widget_(widget) {}
  virtual ~NSView() = default;
  NSView(const NSView&) = delete;
  NSView& operator=(const NSView&) = delete;

  void setHidden(bool hidden);
  bool isHidden() const;
  QWidget* widget() const { return widget_; }

 private:
  QWidget* widget_;
};

// One line of text the user reads.
class NSTextField : public NSView {
 public:
  explicit NSTextField(QLabel* label);
  void setStringValue(const std::string& text);
  std::string stringValue() const;

 private:
  QLabel* label_;
};

// A progress bar: determinate with a value between minValue and maxValue (0 to 100 unless the
// interface file says otherwise), or indeterminate, shown as a busy bar while animating.
class NSProgressIndicator : public NSView {
 public:
  explicit NSProgressIndicator(QProgressBar* bar);

  void setDoubleValue(double value);
  double doubleValue() const { return value_; }
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  // Asks for a repaint with the current value, when that shows differently from the last call.
  void updateLayer();

  void setIndeterminate(bool indeterminate);
  bool isIndeterminate() const { return indeterminate_; }
  // Qt animates the busy bar on the GUI thread; the flag is kept for callers that ask.
  void setUsesThreadedAnimation(bool threaded) { threadedAnimation_ = threaded; }
  bool usesThreadedAnimation() const { return threadedAnimation_; }
  void startAnimation(const void* sender);
  void stopAnimation(const void* sender);
  bool isAnimating() const { return animating_; }

 private:
  // The range and position of the bar as last asked to be drawn by updateLayer.
  struct Shown {
    int minimum, maximum, value;
    bool operator==(const Shown&) const = default;
  };
  void apply();
  QProgressBar* bar_;
  std::optional<Shown> lastShown_;
  double min_ = 0;
  double max_ = 100;
  double value_ = 0;
  bool indeterminate_ = false;
  bool animating_ = false;
  bool threadedAnimation_ = false;
};

// A push button. Its action (a selector name such as "quitAction:") is sent to the window that
// owns it when the user presses it.
class NSButton : public NSView {
 public:
  explicit NSButton(QPushButton* button);
  std::string title() const;
  void setTitle(const std::string& title);
  const std::string& action() const { return action_; }
  void setAction(std::string action) { action_ = std::move(action); }
  // Presses the button as the user would.
  void performClick(const void* sender);

 private:
  QPushButton* button_;
  std::string action_;
};

}  // namespace appkit
