/*
 * Exercises the key-path and deep-key helpers on nested dictionary and array values: lookups,
 * stores, removals and the exceptions raised on misuse. A key path is a text split on '/', and a
 * deep key is a list of keys. Lookups return a none value when any step fails. Stores and removals
 * resolve the parent of the last key and change it in place, so an array stored into the root is
 * seen changed through the local value that was stored. Misuse raises
 * FRInternalInconsistencyException, std::invalid_argument or std::out_of_range, and the tests
 * compare the what() text exactly.
 */
#include "FRCrash/Reporting/FRDeepSearch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using fnd::Value;

namespace {

// {items: [{name: a}, {name: b}], "": {"": deep}, count: 2}, mutable throughout.
Value sample() {
  return Value::dictionary({
      {"items",
       Value::array({Value::dictionary({{"name", "a"}}), Value::dictionary({{"name", "b"}})})},
      {"", Value::dictionary({{"", "deep"}})},
      {"count", 2},
  });
}

// Runs f and returns the message of the expected exception. Any other std::exception is returned
// with a prefix, and a normal return gives "no exception", so a wrong outcome fails the EXPECT_EQ
// with a readable text instead of ending the test.
template <typename Exception, typename F>
std::string reasonOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

}  // namespace

TEST(FRDeepSearch, LookupsByKeyPath) {
  Value root = sample();
  struct Case {
    const char* path;
    Value expected;  // none where the lookup must find nothing
  } cases[] = {
      {"items/1/name", "b"},
      {"items/0/name", "a"},
      {"///items/0/name", "a"},  // leading slashes are ignored
      {"items/1x/name", "b"},    // only the leading digits count
      {"items/x/name", Value()},
      {"items//name", "a"},  // an empty key is index 0 in an array
      {"items/2/name", Value()},
      {"items/99999999999999999999999/name", Value()},
      {"items/0/name/deeper", Value()},
      {"count/0", Value()},
      {"missing", Value()},
      {"/", Value::dictionary({{"", "deep"}})},  // "" after stripping: the entry under ""
  };
  // Each path is walked from the root. A key applied to an array is read from its leading digits,
  // so "1x" gives 1 while "x" gives nothing, and an empty key gives 0. A step onto a missing
  // entry, a scalar or an index past the end yields none.
  for (const Case& c : cases) {
    Value found = objectForKeyPath(root, c.path);
    if (c.expected.isNone()) {
      EXPECT_TRUE(found.isNone()) << c.path << " gave " << found.description();
    } else {
      EXPECT_EQ(found, c.expected) << c.path;
    }
  }
  // Root has no "a" entry, so the walk stops at the first key. Looking anything up in a none value
  // also gives none.
  EXPECT_EQ(objectForKeyPath(root, "a//b"), Value());
  EXPECT_TRUE(objectForKeyPath(Value(), "a").isNone());
}

TEST(FRDeepSearch, LookupsByDeepKey) {
  Value root = sample();
  Value items = root.get("items");
  // An empty deep key returns the root object itself, not an equal copy, which isIdenticalTo
  // checks.
  EXPECT_TRUE(objectForDeepKey(root, {}).isIdenticalTo(root));
  EXPECT_EQ(objectForDeepKey(root, {"items", 1, "name"}), Value("b"));
  // A floating index with an integral value, 1.0, selects the same element as the integer 1.
  EXPECT_EQ(objectForDeepKey(root, {"items", 1.0, "name"}), Value("b"));
  // In the deep-key form, empty texts are ordinary dictionary keys. The key-path form strips
  // leading slashes instead.
  EXPECT_EQ(objectForDeepKey(root, {"", ""}), Value("deep"));
  // Indices outside the array, negative ones included, find nothing.
  for (Value index : {Value(-1), Value(2), Value(-0.5), Value(1e300), Value(INT64_MIN)}) {
    // -0.5 is not integral, and 1e300 and INT64_MIN check that huge magnitudes do not turn into a
    // valid index.
    EXPECT_TRUE(objectForDeepKey(items, {index}).isNone()) << index.description();
  }
  // Dictionaries are keyed by texts; keys of other kinds find nothing.
  Value numbered = Value::dictionary({{"1", "one"}});
  // The number 1 does not match the text key "1", and null is not an index.
  EXPECT_TRUE(objectForDeepKey(numbered, {1}).isNone());
  EXPECT_TRUE(objectForDeepKey(items, {Value::null()}).isNone());
}

TEST(FRDeepSearch, StoresAndRemovals) {
  Value root = Value::dictionary({{"a", Value::dictionary()}});
  // The value comes first and the path second. The parent "a" must already exist, because stores
  // do not create missing parents, as the "missing/b/c" case shows.
  setObjectForKeyPath(root, "v", "a/b");
  EXPECT_EQ(root.get("a").get("b"), Value("v"));
  setObjectForDeepKey(root, 5, {"top"});
  EXPECT_EQ(root.get("top"), Value(5));
  // A leading slash is a first, empty key for stores.
  EXPECT_EQ(reasonOf<FRInternalInconsistencyException>([&] { setObjectForKeyPath(root, 1, "/a"); }),
            "Parent (\n    \"\"\n) does not resolve to a valid object");

  Value list = Value::array({"x", "y", "z"});
  setObjectForDeepKey(root, list, {"list"});
  // Storing to index 1 of an array replaces that element. The change shows through `list`, so the
  // stored array shares its contents with the local value.
  setObjectForKeyPath(root, "Y", "list/1");
  EXPECT_EQ(list, Value::array({"x", "Y", "z"}));
  // Removing index 0 shifts the remaining elements down.
  removeObjectForKeyPath(root, "list/0");
  EXPECT_EQ(list, Value::array({"Y", "z"}));
  removeObjectForKeyPath(root, "a/b");
  EXPECT_EQ(root.get("a").count(), 0u);
  removeObjectForKeyPath(root, "a/absent");  // removing a missing entry is no fault
  EXPECT_EQ(root.get("a").count(), 0u);
}

TEST(FRDeepSearch, MisuseRaisesWithTheReason) {
  // Passing false makes these containers immutable. The messages then name them NSDictionary and
  // NSArray, while the mutable array is named NSMutableArray.
  Value frozen = Value::dictionary({{"k", 1}}, false);
  Value frozenList = Value::array({1, 2}, false);
  Value root = Value::dictionary(
      {{"a", frozen}, {"l", frozenList}, {"s", "text"}, {"m", Value::array({1, 2})}});
  using IIE = FRInternalInconsistencyException;
  // Common message head: the parent is printed as the list of keys that led to it, one per
  // indented line, followed by its type name.
  const std::string a = "Parent (\n    a\n) of type NSDictionary does not respond to ";
  EXPECT_EQ(reasonOf<IIE>([&] { setObjectForKeyPath(root, "v", "a/b"); }),
            a + "\"setObject:forKey:\"");
  // When the last key could be an index, the message names both the dictionary setter and the
  // array replacer.
  EXPECT_EQ(reasonOf<IIE>([&] { setObjectForKeyPath(root, "v", "a/0"); }),
            a + "\"setObject:forKey:\" or \"replaceObjectAtIndex:withObject:\"");
  EXPECT_EQ(reasonOf<IIE>([&] { removeObjectForKeyPath(root, "a/k"); }),
            a + "\"removeObjectForKey:\"");
  EXPECT_EQ(reasonOf<IIE>([&] { removeObjectForKeyPath(root, "l/0"); }),
            "Parent (\n    l\n) of type NSArray does not respond to \"removeObjectForKey:\" or "
            "\"removeObjectAtIndex:\"");
  // A text that is not an index must not replace element 0 of a mutable array.
  EXPECT_EQ(reasonOf<IIE>([&] { setObjectForKeyPath(root, "v", "m/name"); }),
            "Parent (\n    m\n) of type NSMutableArray does not respond to \"setObject:forKey:\"");
  // The refused store left element 0 as it was.
  EXPECT_EQ(objectForKeyPath(root, "m/0"), Value(1));
  EXPECT_EQ(reasonOf<IIE>([&] { setObjectForKeyPath(root, "v", "s/0"); }),
            "Parent (\n    s\n) of type NSString does not respond to \"setObject:forKey:\" or "
            "\"replaceObjectAtIndex:withObject:\"");
  // The message lists the whole parent path, every key but the last, and not only the first key
  // that is missing.
  EXPECT_EQ(reasonOf<IIE>([&] { setObjectForKeyPath(root, "v", "missing/b/c"); }),
            "Parent (\n    missing,\n    b\n) does not resolve to a valid object");
  EXPECT_EQ(reasonOf<IIE>([&] { removeObjectForKeyPath(root, "missing/b"); }),
            "Parent (\n    missing\n) does not resolve to a valid object");

  // An empty deep key has no last key to store under or remove, so both calls raise
  // invalid_argument.
  EXPECT_EQ(reasonOf<std::invalid_argument>([&] { setObjectForDeepKey(root, 1, {}); }),
            "deepKey (\n) must contain at least one key");
  EXPECT_EQ(reasonOf<std::invalid_argument>([&] { removeObjectForDeepKey(root, {}); }),
            "deepKey (\n) must contain at least one key");
  // Out-of-range indices never write or remove outside the array.
  EXPECT_NE(
      reasonOf<std::out_of_range>([&] { setObjectForKeyPath(root, 9, "m/2"); }).find("beyond"),
      std::string::npos);
  // Index -1 is out of range for removal too, and both messages contain "beyond". The checks after
  // it confirm that neither the array nor the frozen dictionary changed.
  EXPECT_NE(reasonOf<std::out_of_range>([&] {
              removeObjectForDeepKey(root, {"m", -1});
            }).find("beyond"),
            std::string::npos);
  EXPECT_EQ(root.get("m"), Value::array({1, 2}));
  EXPECT_EQ(frozen, Value::dictionary({{"k", 1}}));
}
