// Lookups, stores and removals in nested dictionaries and arrays, addressed by a deep key (a list
// of keys, one per level) or by a key path (the levels joined with "/").
//
// Every operation takes the top-level container first. fnd::Value has reference semantics, so a
// store through a const handle changes the shared container.
//
// Keys: a dictionary level takes a text key (dictionaries are keyed by texts; a lookup with any
// other key finds nothing). An array level takes an index, as a number or as a text whose first
// character is a decimal digit ("2x" is index 2); an empty text is index 0. A text that does not
// start with a digit is not an index.
//
// Lookups never fail: every dead end, an index outside the array included, gives none. Stores and
// removals raise on misuse: std::invalid_argument for an empty deep key (or a dictionary key that
// is not a text), FRInternalInconsistencyException for a parent that is missing or cannot take the
// change, std::out_of_range for an array index outside the parent.
#pragma once

#include <string_view>
#include <vector>

#include "FRCrash/Reporting/FRInternalInconsistencyException.h"
#include "platform/foundation/Value.h"

using FRDeepKey = std::vector<fnd::Value>;

fnd::Value objectForDeepKey(const fnd::Value& container, const FRDeepKey& deepKey);
fnd::Value objectForKeyPath(const fnd::Value& container, std::string_view keyPath);

void setObjectForDeepKey(const fnd::Value& container, fnd::Value value, const FRDeepKey& deepKey);
void setObjectForKeyPath(const fnd::Value& container, fnd::Value value, std::string_view keyPath);

// An empty deep key names no entry to remove; like a store, it is refused with
// std::invalid_argument.
void removeObjectForDeepKey(const fnd::Value& container, const FRDeepKey& deepKey);
void removeObjectForKeyPath(const fnd::Value& container, std::string_view keyPath);

// A key path split at every "/" into text keys ("a//b" gives "a", "", "b").
FRDeepKey deepKeyFromKeyPath(std::string_view keyPath);
