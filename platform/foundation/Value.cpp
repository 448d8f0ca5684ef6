/*
 * Implements Value, a shared handle to a Node that holds one kind of data: null, bool, integer,
 * real, string, bytes, date, array or dictionary. An empty handle is the "nil" value, with type
 * None. Copying a Value shares its node, so a change made to a mutable container through one
 * handle shows through every handle. copy() makes an immutable snapshot and mutableCopy() makes a
 * deep mutable copy. Every mutator goes through mutableNode, which throws logic_error when the
 * kind is wrong or the node is immutable. Dictionaries keep insertion order and add a hash index
 * once they grow large, and description() renders values in an indented text form.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <unordered_map>
#include <variant>

namespace fnd {

namespace {

struct ArrayStore {
  std::vector<Value> items;
};

// Insertion-ordered entries. Small dictionaries (most of a crash report's) are searched in order;
// a hash index is built once a dictionary grows past kIndexedFrom entries.
struct DictionaryStore {
  // Example: the 16th add builds the index, and from then on find uses the hash map instead of a
  // linear scan.
  static constexpr size_t kIndexedFrom = 16;
  std::vector<std::pair<std::string, Value>> entries;
  // Kept out of line: most dictionaries never have one, and every value's node is as large as
  // the largest kind it can hold.
  std::unique_ptr<std::unordered_map<std::string, size_t>> index;

  DictionaryStore() = default;
  DictionaryStore(DictionaryStore&&) = default;
  DictionaryStore& operator=(DictionaryStore&&) = default;
  // The copy rebuilds the index from the copied entries, since the index only maps keys to
  // positions in entries and a unique_ptr cannot be shared.
  DictionaryStore(const DictionaryStore& other) : entries(other.entries) { rebuildIndex(); }
  DictionaryStore& operator=(const DictionaryStore& other) {
    entries = other.entries;
    rebuildIndex();
    return *this;
  }

  // The position of the key, or entries.size() when absent.
  size_t find(std::string_view key) const {
    if (index) {
      auto it = index->find(std::string(key));
      return it == index->end() ? entries.size() : it->second;
    }
    for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i].first == key) return i;
    }
    return entries.size();
  }
  // Callers check find first, so key is absent here; the new entry's position is entries.size() -
  // 1 once it has been appended.
  void add(std::string key, Value v) {
    entries.emplace_back(std::move(key), std::move(v));
    if (index) {
      index->emplace(entries.back().first, entries.size() - 1);
    } else if (entries.size() >= kIndexedFrom) {
      rebuildIndex();
    }
  }
  // Erasing shifts every later position down by one, so the whole index is rebuilt. Example:
  // erasing from 16 indexed entries leaves 15, so rebuildIndex drops the index and find goes back
  // to scanning.
  void erase(size_t pos) {
    entries.erase(entries.begin() + static_cast<ptrdiff_t>(pos));
    if (index) rebuildIndex();
  }
  void rebuildIndex() {
    index.reset();
    if (entries.size() < kIndexedFrom) return;
    index = std::make_unique<std::unordered_map<std::string, size_t>>();
    index->reserve(entries.size() * 2);
    for (size_t i = 0; i < entries.size(); i++) index->emplace(entries[i].first, i);
  }
};

// These let the accessors return a valid reference for a value of the wrong kind without
// allocating anything.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const std::vector<Value> kEmptyElements;
const std::vector<std::pair<std::string, Value>> kEmptyEntries;

}  // namespace

// type is stored apart from the variant because Real and Date both hold a double; only type tells
// them apart.
struct Value::Node {
  Type type;
  // Only the array and dictionary factories ever set this flag.
  bool isMutable = false;
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, ArrayStore,
               DictionaryStore>
      v;
};

namespace {
std::shared_ptr<Value::Node> makeNode(Value::Type type) {
  auto n = std::make_shared<Value::Node>();
  n->type = type;
  return n;
}
}  // namespace

Value::Value(bool b) : node_(makeNode(Type::Bool)) {
  node_->v = b;
}
Value::Value(int i) : Value(static_cast<long long>(i)) {}
Value::Value(unsigned i) : Value(static_cast<long long>(i)) {}
Value::Value(long i) : Value(static_cast<long long>(i)) {}
Value::Value(unsigned long i) : Value(static_cast<long long>(i)) {}
Value::Value(unsigned long long i) : Value(static_cast<long long>(i)) {}
Value::Value(long long i) : node_(makeNode(Type::Integer)) {
  node_->v = static_cast<int64_t>(i);
}
Value::Value(double d) : node_(makeNode(Type::Real)) {
  node_->v = d;
}
// A null pointer leaves node_ empty, which makes the nil value rather than an empty string.
Value::Value(const char* s) {
  if (s != nullptr) {
    node_ = makeNode(Type::String);
    node_->v = std::string(s);
  }
}
Value::Value(std::string s) : node_(makeNode(Type::String)) {
  node_->v = std::move(s);
}
Value::Value(std::string_view s) : Value(std::string(s)) {}

// Null is a real node, distinct from nil, so it can be stored in containers, which refuse nil.
Value Value::null() {
  return Value(makeNode(Type::Null));
}

Value Value::data(Bytes bytes) {
  auto n = makeNode(Type::Data);
  n->v = std::move(bytes);
  return Value(n);
}

Value Value::data(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return data(Bytes(p, p + length));
}

Value Value::date(double secondsSince1970) {
  auto n = makeNode(Type::Date);
  n->v = secondsSince1970;
  return Value(n);
}

Value Value::array(bool isMutable) {
  auto n = makeNode(Type::Array);
  n->isMutable = isMutable;
  n->v = ArrayStore{};
  return Value(n);
}

// The array is built mutable so that append passes the mutability check; the requested flag is
// applied afterwards.
Value Value::array(std::initializer_list<Value> items, bool isMutable) {
  Value a = array(true);
  for (const auto& item : items) a.append(item);
  a.node_->isMutable = isMutable;
  return a;
}

Value Value::dictionary(bool isMutable) {
  auto n = makeNode(Type::Dictionary);
  n->isMutable = isMutable;
  n->v = DictionaryStore{};
  return Value(n);
}

Value Value::dictionary(std::initializer_list<std::pair<std::string, Value>> items,
                        bool isMutable) {
  Value d = dictionary(true);
  for (const auto& [k, v] : items) d.set(k, v);
  d.node_->isMutable = isMutable;
  return d;
}

Value::Type Value::type() const {
  return node_ ? node_->type : Type::None;
}

bool Value::isNumber() const {
  Type t = type();
  return t == Type::Bool || t == Type::Integer || t == Type::Real;
}

bool Value::isMutable() const {
  return node_ && node_->isMutable;
}

const char* Value::typeName() const {
  switch (type()) {
    case Type::None:
      return "nil";
    case Type::Null:
      return "NSNull";
    case Type::Bool:
    case Type::Integer:
    case Type::Real:
      return "NSNumber";
    case Type::String:
      return "NSString";
    case Type::Data:
      return "NSData";
    case Type::Date:
      return "NSDate";
    case Type::Array:
      return isMutable() ? "NSMutableArray" : "NSArray";
    case Type::Dictionary:
      return isMutable() ? "NSMutableDictionary" : "NSDictionary";
  }
  return "?";
}

bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(node_->v);
    case Type::Integer:
      return std::get<int64_t>(node_->v) != 0;
    case Type::Real:
      return std::get<double>(node_->v) != 0;
    // Example: for " -7", whitespace is skipped, the sign is stepped over and '7' gives true; "0"
    // and a lone "-" give false, and "yes" gives true.
    case Type::String: {
      // As the platform's boolValue: leading "Y", "y", "T", "t" or a non-zero digit is true.
      const std::string& s = std::get<std::string>(node_->v);
      size_t i = s.find_first_not_of(" \t\n");
      if (i == std::string::npos) return false;
      char c = s[i];
      if (c == '+' || c == '-') c = i + 1 < s.size() ? s[i + 1] : '0';
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
      return false;
  }
}

int64_t Value::integerValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(node_->v) ? 1 : 0;
    case Type::Integer:
      return std::get<int64_t>(node_->v);
    case Type::Real: {
      double d = std::get<double>(node_->v);
      if (std::isnan(d)) return 0;
      // 9.2233720368547758e18 is 2^63, the first double outside int64_t, so casting such a value
      // would be undefined; out-of-range values are clamped instead. Example: 1e19 gives
      // INT64_MAX, and NaN gives 0.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::String:
      // strtoll stops at the first character that is not a digit: "12abc" gives 12, "abc" gives 0,
      // and values out of range saturate at LLONG_MAX or LLONG_MIN.
      return std::strtoll(std::get<std::string>(node_->v).c_str(), nullptr, 10);
    default:
      return 0;
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(node_->v) ? 1 : 0;
    case Type::Integer:
      return static_cast<double>(std::get<int64_t>(node_->v));
    case Type::Real:
      return std::get<double>(node_->v);
    // A Date holds seconds since 1970, so its double is returned as is.
    case Type::Date:
      return std::get<double>(node_->v);
    case Type::String:
      return std::strtod(std::get<std::string>(node_->v).c_str(), nullptr);
    default:
      return 0;
  }
}

const std::string& Value::string() const {
  return isString() ? std::get<std::string>(node_->v) : kEmptyString;
}

const Bytes& Value::bytes() const {
  return isData() ? std::get<Bytes>(node_->v) : kEmptyBytes;
}

double Value::dateValue() const {
  return isDate() ? std::get<double>(node_->v) : 0;
}

size_t Value::count() const {
  if (isArray()) return std::get<ArrayStore>(node_->v).items.size();
  if (isDictionary()) return std::get<DictionaryStore>(node_->v).entries.size();
  return 0;
}

// An index out of range gives nil rather than throwing, unlike the mutators.
Value Value::at(size_t index) const {
  if (!isArray()) return Value();
  const auto& items = std::get<ArrayStore>(node_->v).items;
  return index < items.size() ? items[index] : Value();
}

const std::vector<Value>& Value::elements() const {
  return isArray() ? std::get<ArrayStore>(node_->v).items : kEmptyElements;
}

// The method is const yet returns a non-const Node*, because the node is shared and the handle's
// constness does not protect it. Its message names the operation and the kind, e.g. "append sent
// to immutable NSArray" or "append sent to nil".
Value::Node* Value::mutableNode(Type expected, const char* operation) const {
  if (type() != expected) {
    throw std::logic_error(std::string(operation) + " sent to " + typeName());
  }
  if (!node_->isMutable) {
    throw std::logic_error(std::string(operation) + " sent to immutable " + typeName());
  }
  return node_.get();
}

void Value::append(Value v) {
  // Nil cannot be stored; Value::null() is the value to use for a null element.
  if (!v) throw std::invalid_argument("attempt to insert nil object");
  std::get<ArrayStore>(mutableNode(Type::Array, "append")->v).items.push_back(std::move(v));
}

void Value::insert(size_t index, Value v) {
  if (!v) throw std::invalid_argument("attempt to insert nil object");
  auto& items = std::get<ArrayStore>(mutableNode(Type::Array, "insert")->v).items;
  // index == size is allowed and appends at the end.
  if (index > items.size()) throw std::out_of_range("index beyond bounds");
  items.insert(items.begin() + static_cast<ptrdiff_t>(index), std::move(v));
}

void Value::replace(size_t index, Value v) {
  if (!v) throw std::invalid_argument("attempt to insert nil object");
  auto& items = std::get<ArrayStore>(mutableNode(Type::Array, "replace")->v).items;
  if (index >= items.size()) throw std::out_of_range("index beyond bounds");
  items[index] = std::move(v);
}

void Value::removeAt(size_t index) {
  auto& items = std::get<ArrayStore>(mutableNode(Type::Array, "removeAt")->v).items;
  if (index >= items.size()) throw std::out_of_range("index beyond bounds");
  items.erase(items.begin() + static_cast<ptrdiff_t>(index));
}

Value Value::get(std::string_view key) const {
  if (!isDictionary()) return Value();
  const auto& d = std::get<DictionaryStore>(node_->v);
  size_t pos = d.find(key);
  return pos == d.entries.size() ? Value() : d.entries[pos].second;
}

bool Value::contains(std::string_view key) const {
  if (!isDictionary()) return false;
  const auto& d = std::get<DictionaryStore>(node_->v);
  return d.find(key) != d.entries.size();
}

// Setting nil removes the key. Replacing an existing key keeps its original position in the
// insertion order.
void Value::set(std::string_view key, Value v) {
  auto& d = std::get<DictionaryStore>(mutableNode(Type::Dictionary, "set")->v);
  if (!v) {
    remove(key);
    return;
  }
  size_t pos = d.find(key);
  if (pos != d.entries.size()) {
    d.entries[pos].second = std::move(v);
    return;
  }
  d.add(std::string(key), std::move(v));
}

void Value::remove(std::string_view key) {
  auto& d = std::get<DictionaryStore>(mutableNode(Type::Dictionary, "remove")->v);
  size_t pos = d.find(key);
  if (pos != d.entries.size()) d.erase(pos);
}

std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  // Keys come out in insertion order, and a value that is not a dictionary gives an empty list.
  for (const auto& e : entries()) out.push_back(e.first);
  return out;
}

const std::vector<std::pair<std::string, Value>>& Value::entries() const {
  return isDictionary() ? std::get<DictionaryStore>(node_->v).entries : kEmptyEntries;
}

namespace {
// Each container is rebuilt as a mutable one so that append and set pass the checks, then frozen
// with copy() when an immutable result is wanted. Scalars are returned shared.
Value deepCopy(const Value& v, bool makeMutable) {
  if (v.isArray()) {
    Value out = Value::array(true);
    for (const auto& e : v.elements()) out.append(deepCopy(e, makeMutable));
    return makeMutable ? out : out.copy();
  }
  if (v.isDictionary()) {
    Value out = Value::dictionary(true);
    for (const auto& [k, e] : v.entries()) out.set(k, deepCopy(e, makeMutable));
    return makeMutable ? out : out.copy();
  }
  return v;
}
}  // namespace

// Scalars and immutable containers give back the same node. A mutable container gets a fresh node,
// and copying the Node copies its DictionaryStore, which rebuilds the index. Nested copy() calls
// then share immutable children and freeze mutable ones recursively.
Value Value::copy() const {
  if (!isContainer()) return *this;
  if (!isMutable()) return *this;
  auto n = std::make_shared<Node>(*node_);
  n->isMutable = false;
  // Nested containers are copied too, so the copy never changes behind the caller's back.
  if (isArray()) {
    for (auto& e : std::get<ArrayStore>(n->v).items) e = e.copy();
  } else {
    for (auto& [k, e] : std::get<DictionaryStore>(n->v).entries) e = e.copy();
  }
  return Value(n);
}

Value Value::mutableCopy() const {
  return deepCopy(*this, true);
}

namespace {

// Letters, digits, '_', '.', '/' and any byte from 0x80 up, such as UTF-8 text, print unquoted; an
// empty string always prints quoted, as "".
bool isPlainWord(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c >= 0x80)) return false;
  }
  return true;
}

// Only '"' and '\\' are escaped, and a newline becomes \n; other control characters are written
// out verbatim.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A Bool prints as 1 or 0. A Real uses %.17g, which is enough digits to read the same double back.
std::string numberText(const Value& v) {
  char buf[64];
  switch (v.type()) {
    case Value::Type::Bool:
      return v.boolValue() ? "1" : "0";
    case Value::Type::Integer:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.integerValue()));
      return buf;
    default:
      std::snprintf(buf, sizeof buf, "%.17g", v.doubleValue());
      return buf;
  }
}

// A top-level string prints raw (nested false), while strings inside containers are quoted unless
// they are plain words. pad indents the closing bracket to the container's own level.
void describe(const Value& v, int indent, std::string& out, bool nested) {
  std::string pad(static_cast<size_t>(indent) * 4, ' ');
  std::string innerPad(static_cast<size_t>(indent + 1) * 4, ' ');
  switch (v.type()) {
    case Value::Type::None:
      out += "(null)";
      return;
    case Value::Type::Null:
      out += "<null>";
      return;
    case Value::Type::Bool:
    case Value::Type::Integer:
    case Value::Type::Real:
      out += numberText(v);
      return;
    case Value::Type::String:
      out += nested && !isPlainWord(v.string()) ? quoted(v.string()) : v.string();
      return;
    case Value::Type::Data: {
      static const char* hex = "0123456789abcdef";
      out += '<';
      const auto& b = v.bytes();
      for (size_t i = 0; i < b.size(); i++) {
        // A space goes in after every 4 bytes: the bytes 01 to 06 give "<01020304 0506>".
        if (i > 0 && i % 4 == 0) out += ' ';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
      }
      out += '>';
      return;
    }
    case Value::Type::Date: {
      // floor rounds fractional seconds toward the earlier second, so -0.5 becomes -1 and prints
      // as 1969-12-31 23:59:59 +0000.
      time_t t = static_cast<time_t>(std::floor(v.dateValue()));
      struct tm tm;
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      return;
    }
    case Value::Type::Array: {
      out += "(\n";
      const auto& items = v.elements();
      for (size_t i = 0; i < items.size(); i++) {
        out += innerPad;
        describe(items[i], indent + 1, out, true);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      return;
    }
    case Value::Type::Dictionary: {
      out += "{\n";
      for (const auto& [k, e] : v.entries()) {
        out += innerPad;
        out += isPlainWord(k) ? k : quoted(k);
        out += " = ";
        describe(e, indent + 1, out, true);
        out += ";\n";
      }
      out += pad + "}";
      return;
    }
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  describe(*this, 0, out, false);
  return out;
}

// Numbers compare across kinds: Value(true) equals Value(1), and Value(1) equals Value(1.0) by
// comparing doubles. Mutability is ignored.
bool Value::operator==(const Value& other) const {
  if (node_ == other.node_) return true;
  if (isNumber() && other.isNumber()) {
    if (isReal() || other.isReal()) return doubleValue() == other.doubleValue();
    return integerValue() == other.integerValue();
  }
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::None:
    case Type::Null:
      return true;
    case Type::String:
      return string() == other.string();
    case Type::Data:
      return bytes() == other.bytes();
    case Type::Date:
      return dateValue() == other.dateValue();
    case Type::Array:
      // std::vector's == compares element by element with this operator, so nested values compare
      // recursively.
      return elements() == other.elements();
    case Type::Dictionary: {
      // Once the counts match, looking up each key in the other dictionary makes the comparison
      // independent of insertion order.
      if (count() != other.count()) return false;
      for (const auto& [k, e] : entries()) {
        if (!(other.get(k) == e)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace fnd
