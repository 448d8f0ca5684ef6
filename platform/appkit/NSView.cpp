#include "platform/appkit/NSView.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

namespace appkit {

void NSView::setHidden(bool hidden) {
  widget_->setVisible(!hidden);
}

// A widget whose window is not shown yet reports itself invisible; what matters is whether it
// was hidden on purpose.
bool NSView::isHidden() const {
  return widget_->isHidden();
}

NSTextField::NSTextField(QLabel* label) : NSView(label), label_(label) {}

void NSTextField::setStringValue(const std::string& text) {
  label_->setText(QString::fromStdString(text));
}

std::string NSTextField::stringValue() const {
  return label_->text().toStdString();
}

NSProgressIndicator::NSProgressIndicator(QProgressBar* bar) : NSView(bar), bar_(bar) {
  min_ = bar->minimum();
  max_ = bar->maximum();
  if (min_ == 0 && max_ == 0) {  // a busy bar in the interface file
    indeterminate_ = true;
    animating_ = true;
    max_ = 100;
  }
  value_ = bar->value() < min_ ? min_ : bar->value();
}

void NSProgressIndicator::setDoubleValue(double value) {
  // A value outside the range (or not a number) would make Qt reset the bar; clamp as the
  // drawing of a determinate bar does.
  if (std::isnan(value)) value = min_;
  value_ = value < min_ ? min_ : (value > max_ ? max_ : value);
  apply();
}

void NSProgressIndicator::updateLayer() {
  apply();
  // A download reports progress many times for each step the bar can show, and repainting an
  // unchanged bar costs as much as a changed one: ask for a repaint only when what the bar shows
  // differs from what the last call asked for.
  Shown shown{bar_->minimum(), bar_->maximum(), bar_->value()};
  if (shown == lastShown_) return;
  lastShown_ = shown;
  bar_->update();
}

void NSProgressIndicator::setIndeterminate(bool indeterminate) {
  indeterminate_ = indeterminate;
  apply();
}

void NSProgressIndicator::startAnimation(const void*) {
  animating_ = true;
  apply();
}

void NSProgressIndicator::stopAnimation(const void*) {
  animating_ = false;
  apply();
}

void NSProgressIndicator::apply() {
  if (indeterminate_) {
    // Qt draws an animated busy bar for the range 0..0; a stopped indeterminate bar stays empty.
    if (animating_) {
      bar_->setRange(0, 0);
    } else {
      bar_->setRange(0, 1);
      bar_->setValue(0);
    }
    return;
  }
  bar_->setRange(static_cast<int>(min_), static_cast<int>(max_));
  bar_->setValue(static_cast<int>(std::lround(value_)));
}

NSButton::NSButton(QPushButton* button) : NSView(button), button_(button) {}

std::string NSButton::title() const {
  return button_->text().toStdString();
}

void NSButton::setTitle(const std::string& title) {
  button_->setText(QString::fromStdString(title));
}

void NSButton::performClick(const void*) {
  button_->click();
}

}  // namespace appkit
