// The dynamic value type: dictionaries, arrays, texts, numbers, data, dates and null, the way the
// object-based parts of the system pass them around.
//
// A Value is a handle with reference semantics, like an object pointer: copying a Value shares the
// same underlying object, so a mutable dictionary stored inside another and changed later is seen
// changed through every handle. An empty handle ("none") stands for an absent object.
//
// Dictionaries keep their keys in insertion order; keys are texts. Arrays and dictionaries are
// mutable or immutable; the mutating calls throw std::logic_error on an immutable one, which is a
// programming fault of the caller (the container helpers check mutability before they store).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fnd {

using Bytes = std::vector<uint8_t>;

class Value {
 public:
  enum class Type { None, Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

  // none
  Value() = default;
  Value(std::nullptr_t) {}

  // Scalars. Numbers are one family (bool, integer, real): a number keeps the kind it was made
  // with, and any of them reads as any other.
  Value(bool b);
  Value(int i);
  Value(unsigned i);
  Value(long i);
  Value(long long i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d);
  Value(const char* s);  // NULL gives none
  Value(std::string s);
  Value(std::string_view s);

  static Value null();
  static Value data(Bytes bytes);
  static Value data(const void* bytes, size_t length);
  static Value date(double secondsSince1970);
  static Value array(bool isMutable = true);
  static Value array(std::initializer_list<Value> items, bool isMutable = true);
  static Value dictionary(bool isMutable = true);
  static Value dictionary(std::initializer_list<std::pair<std::string, Value>> items,
                          bool isMutable = true);

  Type type() const;
  bool isNone() const { return !node_; }
  explicit operator bool() const { return node_ != nullptr; }
  bool isNull() const { return type() == Type::Null; }
  bool isNumber() const;  // bool, integer or real
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isContainer() const { return isArray() || isDictionary(); }
  // Mutable arrays and dictionaries; false for everything else.
  bool isMutable() const;

  // The name of the value's type as the error texts print it ("NSMutableDictionary", ...).
  const char* typeName() const;

  // Number accessors convert between the number kinds (and read texts' leading numbers, as
  // intValue / doubleValue do); none and non-numbers give 0 / false.
  bool boolValue() const;
  int64_t integerValue() const;
  double doubleValue() const;

  // Text: the string itself; an empty text for anything that is not a string.
  const std::string& string() const;
  // Data bytes; empty for anything that is not data.
  const Bytes& bytes() const;
  // Seconds since 1970 for a date; 0 otherwise.
  double dateValue() const;

  // Arrays. at() returns none outside the array.
  size_t count() const;  // elements of an array, entries of a dictionary, 0 otherwise
  Value at(size_t index) const;
  const std::vector<Value>& elements() const;
  void append(Value v);
  void insert(size_t index, Value v);
  void replace(size_t index, Value v);
  void removeAt(size_t index);

  // Dictionaries. get() returns none for a missing key or a value that is not a dictionary.
  Value get(std::string_view key) const;
  Value operator[](std::string_view key) const { return get(key); }
  bool contains(std::string_view key) const;
  void set(std::string_view key, Value v);  // storing none removes the key
  void remove(std::string_view key);
  std::vector<std::string> keys() const;
  const std::vector<std::pair<std::string, Value>>& entries() const;

  // Copies. copy() gives an immutable deep copy, mutableCopy() a mutable deep copy of the
  // containers (scalars are immutable and shared).
  Value copy() const;
  Value mutableCopy() const;

  // The text form that "%@" prints.
  std::string description() const;

  // Deep equality (isEqual:): numbers compare by value across kinds.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }
  // The same object.
  bool isIdenticalTo(const Value& other) const { return node_ == other.node_; }

  struct Node;

 private:
  explicit Value(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Node* mutableNode(Type expected, const char* operation) const;
  std::shared_ptr<Node> node_;
};

}  // namespace fnd
