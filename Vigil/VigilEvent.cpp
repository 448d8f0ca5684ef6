#include "Vigil/VigilEvent.h"

#include <random>
#include <string>

using fnd::Value;

namespace {

// A fresh identifier for a report that has none of its own: 32 lowercase hexadecimal digits.
std::string randomEventID() {
  std::random_device device;
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += digits[device() & 0xF];
  return id;
}

// The length of the longest prefix of at most maxLength bytes that ends on a UTF-8 character
// boundary.
size_t characterBoundary(const std::string& text, size_t maxLength) {
  size_t cut = maxLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

Value shallowCopy(const Value& container) {
  if (container.isArray()) {
    Value copy = Value::array();
    for (const Value& element : container.elements()) copy.append(element);
    return copy;
  }
  Value copy = Value::dictionary();
  for (const auto& [key, element] : container.entries()) copy.set(key, element);
  return copy;
}

Value limited(const Value& value, size_t maxLength, size_t& cuts) {
  if (value.isString()) {
    const std::string& text = value.string();
    if (text.size() <= maxLength) return value;
    ++cuts;
    return Value(text.substr(0, characterBoundary(text, maxLength)) + "...");
  }
  if (!value.isContainer()) return value;
  // Containers are copied only where something was cut: the event shares its unchanged parts
  // with the report, which stays as the caller passed it.
  Value copy;
  if (value.isArray()) {
    for (size_t i = 0; i < value.count(); ++i) {
      Value element = value.at(i);
      Value replacement = limited(element, maxLength, cuts);
      if (replacement.isIdenticalTo(element)) continue;
      if (copy.isNone()) copy = shallowCopy(value);
      copy.replace(i, replacement);
    }
  } else {
    for (const auto& [key, element] : value.entries()) {
      Value replacement = limited(element, maxLength, cuts);
      if (replacement.isIdenticalTo(element)) continue;
      if (copy.isNone()) copy = shallowCopy(value);
      copy.set(key, replacement);
    }
  }
  return copy.isNone() ? value : copy;
}

}  // namespace

size_t VigilEvent::limitStringLengths(Value& value, size_t maxLength) {
  size_t cuts = 0;
  value = limited(value, maxLength, cuts);
  return cuts;
}

Value VigilEvent::getInterfaces(const ReportInterpreter& interpreter) {
  Value interfaces = Value::dictionary();
  auto add = [&](const char* key, const Value& v) {
    if (!v.isNone()) interfaces.set(key, v);
  };
  Value exception = interpreter.exceptionInterface();
  add("exception", exception);
  if (!exception.isNone()) {
    add("threads", interpreter.threadsInterface());
  } else {
    // Without an exception the crashed thread's trace has no other place: it stays in the list.
    Value threads = Value::array();
    for (size_t i = 0; i < interpreter.threads().count(); ++i)
      threads.append(interpreter.threadAtIndex(int64_t(i), true));
    add("threads", threads);
  }
  add("contexts", interpreter.contextsInterface());
  add("breadcrumbs", interpreter.breadcrumbsInterface());
  add("debug_meta", interpreter.debugInterface());
  return interfaces;
}

Value VigilEvent::convertReport(const Value& report) {
  std::shared_ptr<ReportInterpreter> interpreter = ReportInterpreter::interpreterForReport(report);
  // No interpreter for the report's type: the base one still reads everything but the exception,
  // so the crash is not dropped.
  if (!interpreter) interpreter = std::make_shared<ReportInterpreter>(report);

  Value event = Value::dictionary();
  Value required = interpreter->requiredAttributes();
  for (const auto& [key, value] : required.entries()) event.set(key, value);
  // Every event needs an identifier; a report without one gets a fresh one.
  if (!event.contains("event_id")) {
    Value withID = Value::dictionary({{"event_id", Value(randomEventID())}});
    for (const auto& [key, value] : event.entries()) withID.set(key, value);
    event = withID;
  }
  if (!interpreter->isCustomReport()) {
    Value optional = interpreter->optionalAttributes();
    for (const auto& [key, value] : optional.entries()) event.set(key, value);
    Value interfaces = getInterfaces(*interpreter);
    for (const auto& [key, value] : interfaces.entries()) event.set(key, value);
  }
  limitStringLengths(event);
  return event;
}
