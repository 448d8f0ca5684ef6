/*
 * Resolves, stores and removes values in nested dictionaries and arrays, one level per key.
 * Lookups walk the levels in objectForDeepKey and turn every dead end into none. Stores and
 * removals first find the parent of the last key through parentForDeepKey, which reuses that
 * lookup, then act on the last key according to the parent's type and mutability. Key paths are
 * split into text keys by deepKeyFromKeyPath and then follow the deep-key route. arrayIndexForKey
 * reads array keys, while keyGivesIndex only decides whether a key is meant as an index at all.
 */
#include "FRCrash/Reporting/FRDeepSearch.h"

#include <cstdint>
#include <stdexcept>

#include "platform/foundation/Format.h"

namespace {

// The index a key addresses in an array, or -1 when it addresses none. Indices that could never
// be inside an array (negative, or too large for memory) also give -1.
int64_t arrayIndexForKey(const fnd::Value& key) {
  // Keeping every index below 2^48 stops the digit loop from overflowing, and a real beyond it is
  // refused before it is converted.
  constexpr int64_t kLimit = INT64_C(1) << 48;
  if (key.isString()) {
    const std::string& text = key.string();
    if (text.empty()) return 0;
    if (text[0] < '0' || text[0] > '9') return -1;
    int64_t index = 0;
    // Digits are read up to the first other character, so "12ab" gives 12.
    for (char c : text) {
      if (c < '0' || c > '9') break;
      index = index * 10 + (c - '0');
      // Checked after each digit, so index times 10 never overflows; "281474976710656" (2^48)
      // gives -1.
      if (index >= kLimit) return -1;
    }
    return index;
  }
  if (key.isNumber()) {
    if (key.isReal()) {
      double d = key.doubleValue();
      // Written negated so that NaN, for which every comparison is false, also gives -1, as do
      // -0.5 and 2^48.
      if (!(d >= 0.0 && d < static_cast<double>(kLimit))) return -1;
    }
    int64_t index = key.integerValue();
    return index >= 0 && index < kLimit ? index : -1;
  }
  return -1;
}

// Only texts and numbers can stand for an index at all; whether the index lies inside the array
// is a separate question.
bool keyGivesIndex(const fnd::Value& key) {
  // Any number counts, negative ones too. A negative key then fails the bounds check, so a store
  // raises std::out_of_range rather than FRInternalInconsistencyException.
  if (key.isNumber()) return true;
  return key.isString() &&
         (key.string().empty() || (key.string()[0] >= '0' && key.string()[0] <= '9'));
}

fnd::Value deepKeyDescription(const FRDeepKey& deepKey) {
  fnd::Value list = fnd::Value::array();
  for (const fnd::Value& key : deepKey) list.append(key);
  return list.copy();
}

// The deep key without its last key names the parent, and a one-key deep key means the container
// itself. parentKey receives that prefix for the error texts, and a none parent, the container
// included, raises.
fnd::Value parentForDeepKey(const fnd::Value& container, const FRDeepKey& deepKey,
                            FRDeepKey* parentKey) {
  if (deepKey.empty()) {
    throw std::invalid_argument(
        fnd::format("deepKey %@ must contain at least one key", deepKeyDescription(deepKey)));
  }
  parentKey->assign(deepKey.begin(), deepKey.end() - 1);
  fnd::Value parent = parentKey->empty() ? container : objectForDeepKey(container, *parentKey);
  if (parent.isNone()) {
    throw FRInternalInconsistencyException(fnd::format(
        "Parent %@ does not resolve to a valid object", deepKeyDescription(*parentKey)));
  }
  return parent;
}

// A lookup with a non-text key on a dictionary finds nothing, but a store or removal with one
// raises.
const std::string& dictionaryKey(const fnd::Value& key) {
  if (!key.isString()) {
    throw std::invalid_argument(
        fnd::format("Dictionary keys are texts; %@ is a %s", key, key.typeName()));
  }
  return key.string();
}

// Checked against the parent's current count, so a store only replaces and never appends: key "3"
// on a three-element array raises std::out_of_range.
size_t checkedIndex(const fnd::Value& parent, const fnd::Value& key) {
  int64_t index = arrayIndexForKey(key);
  if (index < 0 || static_cast<uint64_t>(index) >= parent.count()) {
    throw std::out_of_range(fnd::format("Index %@ beyond bounds of %s of count %zu", key,
                                        parent.typeName(), parent.count()));
  }
  return static_cast<size_t>(index);
}

}  // namespace

// An empty deep key gives the container itself. A level that is neither a dictionary nor an array
// gives none, as do a non-text key on a dictionary and a non-index key on an array.
fnd::Value objectForDeepKey(const fnd::Value& container, const FRDeepKey& deepKey) {
  fnd::Value current = container;
  for (const fnd::Value& key : deepKey) {
    if (current.isNone()) return fnd::Value();
    fnd::Value next;
    if (current.isDictionary()) {
      if (key.isString()) next = current.get(key.string());
    } else if (current.isArray() && keyGivesIndex(key)) {
      int64_t index = arrayIndexForKey(key);
      if (index >= 0 && static_cast<uint64_t>(index) < current.count()) {
        next = current.at(static_cast<size_t>(index));
      }
    }
    if (next.isNone()) return fnd::Value();
    current = next;
  }
  return current;
}

// Every slash starts a new key, so "" gives one empty key and "a/" gives "a" and "". Leading
// slashes are not stripped here, so setObjectForKeyPath reads "/a" as the keys "" and "a".
FRDeepKey deepKeyFromKeyPath(std::string_view keyPath) {
  FRDeepKey keys;
  size_t start = 0;
  for (;;) {
    size_t slash = keyPath.find('/', start);
    if (slash == std::string_view::npos) {
      keys.emplace_back(keyPath.substr(start));
      return keys;
    }
    keys.emplace_back(keyPath.substr(start, slash - start));
    start = slash + 1;
  }
}

fnd::Value objectForKeyPath(const fnd::Value& container, std::string_view keyPath) {
  // Leading slashes are ignored, so "/a/b" and "a/b" name the same value.
  while (!keyPath.empty() && keyPath.front() == '/') keyPath.remove_prefix(1);
  return objectForDeepKey(container, deepKeyFromKeyPath(keyPath));
}

void setObjectForDeepKey(const fnd::Value& container, fnd::Value value, const FRDeepKey& deepKey) {
  FRDeepKey parentKey;
  fnd::Value parent = parentForDeepKey(container, deepKey, &parentKey);
  const fnd::Value& lastKey = deepKey.back();
  // Dictionaries are tried first, so a mutable dictionary takes any last key, and a non-text one
  // fails there with std::invalid_argument.
  if (parent.isDictionary() && parent.isMutable()) {
    parent.set(dictionaryKey(lastKey), std::move(value));
    return;
  }
  // An index-like last key on anything but a mutable array, an immutable dictionary included,
  // reaches the first exception; any other last key reaches the second.
  if (keyGivesIndex(lastKey)) {
    if (parent.isArray() && parent.isMutable()) {
      parent.replace(checkedIndex(parent, lastKey), std::move(value));
      return;
    }
    throw FRInternalInconsistencyException(
        fnd::format("Parent %@ of type %@ does not respond to \"setObject:forKey:\" or "
                    "\"replaceObjectAtIndex:withObject:\"",
                    deepKeyDescription(parentKey), parent.typeName()));
  }
  throw FRInternalInconsistencyException(
      fnd::format("Parent %@ of type %@ does not respond to \"setObject:forKey:\"",
                  deepKeyDescription(parentKey), parent.typeName()));
}

void setObjectForKeyPath(const fnd::Value& container, fnd::Value value, std::string_view keyPath) {
  setObjectForDeepKey(container, std::move(value), deepKeyFromKeyPath(keyPath));
}

void removeObjectForDeepKey(const fnd::Value& container, const FRDeepKey& deepKey) {
  FRDeepKey parentKey;
  fnd::Value parent = parentForDeepKey(container, deepKey, &parentKey);
  const fnd::Value& lastKey = deepKey.back();
  if (parent.isDictionary() && parent.isMutable()) {
    parent.remove(dictionaryKey(lastKey));
    return;
  }
  if (keyGivesIndex(lastKey)) {
    if (parent.isArray() && parent.isMutable()) {
      parent.removeAt(checkedIndex(parent, lastKey));
      return;
    }
    throw FRInternalInconsistencyException(
        fnd::format("Parent %@ of type %@ does not respond to \"removeObjectForKey:\" or "
                    "\"removeObjectAtIndex:\"",
                    deepKeyDescription(parentKey), parent.typeName()));
  }
  throw FRInternalInconsistencyException(
      fnd::format("Parent %@ of type %@ does not respond to \"removeObjectForKey:\"",
                  deepKeyDescription(parentKey), parent.typeName()));
}

void removeObjectForKeyPath(const fnd::Value& container, std::string_view keyPath) {
  removeObjectForDeepKey(container, deepKeyFromKeyPath(keyPath));
}
