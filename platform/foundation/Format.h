// printf-style formatting that also understands "%@": the text form of a Value, an Error, a
// std::string or a C string (a null or absent one prints "(null)"). Every other conversion is
// handed to snprintf with its flags, width, precision and length modifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fnd {

// One formatting argument, whatever the caller passed.
struct FormatArg {
  std::variant<int64_t, uint64_t, double, const char*, const void*, std::string, Value> v;

  FormatArg(bool b) : v(int64_t(b)) {}
  FormatArg(char c) : v(int64_t(c)) {}
  FormatArg(signed char c) : v(int64_t(c)) {}
  FormatArg(unsigned char c) : v(uint64_t(c)) {}
  FormatArg(short i) : v(int64_t(i)) {}
  FormatArg(unsigned short i) : v(uint64_t(i)) {}
  FormatArg(int i) : v(int64_t(i)) {}
  FormatArg(unsigned i) : v(uint64_t(i)) {}
  FormatArg(long i) : v(int64_t(i)) {}
  FormatArg(unsigned long i) : v(uint64_t(i)) {}
  FormatArg(long long i) : v(int64_t(i)) {}
  FormatArg(unsigned long long i) : v(uint64_t(i)) {}
  FormatArg(float d) : v(double(d)) {}
  FormatArg(double d) : v(d) {}
  FormatArg(const char* s) : v(s) {}
  FormatArg(char* s) : v(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : v(s) {}
  FormatArg(std::string_view s) : v(std::string(s)) {}
  FormatArg(const Value& value) : v(value) {}
  FormatArg(const Error& e) : v(e.description()) {}
  FormatArg(const std::optional<Error>& e) : v(e ? e->description() : std::string("(null)")) {}
  FormatArg(std::nullptr_t) : v(static_cast<const void*>(nullptr)) {}
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>>>
  FormatArg(T* p) : v(static_cast<const void*>(p)) {}
};

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace fnd
