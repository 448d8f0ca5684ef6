/*
 * Walks the format string once, copying plain text and rebuilding each directive's flags, width
 * and precision into a fresh snprintf directive with a 64-bit or double conversion. Arguments are
 * taken in order by take, which yields null when they run out, so missing arguments print as zero
 * or "(null)". The helpers turn any FormatArg into text, a signed integer or a double, as the
 * conversion asks.
 */
#include "platform/foundation/Format.h"

#include <cstdio>

namespace fnd {

namespace {

// Used by both %@ and %s; integers print in plain decimal and doubles with %g, so 1.5 prints
// "1.5".
std::string textOf(const FormatArg& a) {
  struct V {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char b[64];
      std::snprintf(b, sizeof b, "%g", d);
      return b;
    }
    std::string operator()(const char* s) const { return s ? s : "(null)"; }
    std::string operator()(const void* p) const {
      if (!p) return "(null)";
      char b[32];
      std::snprintf(b, sizeof b, "%p", p);
      return b;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Value& v) const { return v.description(); }
  };
  return std::visit(V{}, a.v);
}

// String and C-string arguments convert to 0; unsigned values are reinterpreted, not clamped.
int64_t signedOf(const FormatArg& a) {
  if (auto p = std::get_if<int64_t>(&a.v)) return *p;
  if (auto p = std::get_if<uint64_t>(&a.v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<double>(&a.v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<Value>(&a.v)) return p->integerValue();
  if (auto p = std::get_if<const void*>(&a.v)) return reinterpret_cast<intptr_t>(*p);
  return 0;
}

double doubleOf(const FormatArg& a) {
  if (auto p = std::get_if<double>(&a.v)) return *p;
  if (auto p = std::get_if<int64_t>(&a.v)) return static_cast<double>(*p);
  if (auto p = std::get_if<uint64_t>(&a.v)) return static_cast<double>(*p);
  if (auto p = std::get_if<Value>(&a.v)) return p->doubleValue();
  return 0;
}

// Tries a 256-byte stack buffer first; when snprintf reports a longer result, it formats again
// into a buffer of exactly that length plus the terminator.
std::string snprintfString(const std::string& directive, auto value) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  // A '*' width or precision also consumes an argument, so both share this counter.
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    // "%%" emits one percent sign and takes no argument.
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    std::string directive = "%";
    while (i < fmt.size() && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) {
      directive += fmt[i++];
    }
    // For "%*d" with arguments 5 and 42, the 5 is taken here and written into the directive,
    // giving "%5lld" for 42.
    auto number = [&]() {
      if (i < fmt.size() && fmt[i] == '*') {
        const FormatArg* a = take();
        directive += std::to_string(a ? signedOf(*a) : 0);
        i++;
        return;
      }
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') directive += fmt[i++];
    };
    number();
    if (i < fmt.size() && fmt[i] == '.') {
      directive += fmt[i++];
      number();
    }
    // Length modifiers are dropped: arguments are widened to 64 bits (or double) anyway.
    while (i < fmt.size() && std::string_view("hlqjztL").find(fmt[i]) != std::string_view::npos) {
      i++;
    }
    // A directive cut off by the end of the string is copied through as written.
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    const FormatArg* a = take();
    switch (conv) {
      case '@':
        out += a ? textOf(*a) : "(null)";
        break;
      case 's': {
        std::string s = a ? textOf(*a) : "(null)";
        out += snprintfString(directive + "s", s.c_str());
        break;
      }
      case 'd':
      case 'i':
        out += snprintfString(directive + "lld", static_cast<long long>(a ? signedOf(*a) : 0));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        // Unsigned conversions reuse signedOf, so -1 with %x prints ffffffffffffffff.
        out += snprintfString(directive + "ll" + conv,
                              static_cast<unsigned long long>(a ? signedOf(*a) : 0));
        break;
      case 'c':
        out += snprintfString(directive + "c", static_cast<int>(a ? signedOf(*a) : 0));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        out += snprintfString(directive + conv, a ? doubleOf(*a) : 0.0);
        break;
      case 'p': {
        const void* p = nullptr;
        if (a) {
          // A pointer or C string prints its own address; any other argument is read as an integer
          // address.
          if (auto q = std::get_if<const void*>(&a->v))
            p = *q;
          else if (auto s = std::get_if<const char*>(&a->v))
            p = *s;
          else
            p = reinterpret_cast<const void*>(static_cast<intptr_t>(signedOf(*a)));
        }
        out += snprintfString(directive + "p", p);
        break;
      }
      default:
        // Unknown conversion: keep it as written.
        out.append(fmt.substr(start, i - start + 1));
        // The argument taken for an unknown conversion is handed back, so the next directive
        // receives it.
        if (a) next--;
        break;
    }
  }
  return out;
}

}  // namespace fnd
