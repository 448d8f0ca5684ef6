// The general-purpose filters that chains are built from: pass-through, pipeline, combine,
// object-for-key, concatenate, subset and the text/data conversions.
//
// Every filter here keeps the order of the reports and, when it completes, gives exactly one
// output per input (a combine gives as many as its first inner filter). Errors that a filter
// raises itself have code 0 and the filter's class name as domain. All but Pipeline and Combine
// call their completion before they return; those two call it when their last inner filter
// has called back, from that filter's thread.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "FRCrash/Recording/FRCrashReportFilter.h"

// One argument of the argument-list constructors: a filter, a list of arguments (which a
// pipeline or a combine's filter slot flattens), or a plain value (a key, a key path, or
// something that is no filter). A none argument ends the list, whatever follows it.
class FRCrashFilterArgument {
 public:
  FRCrashFilterArgument(std::nullptr_t) {}
  template <typename F>
  requires std::is_base_of_v<FRCrashReportFilter, F> FRCrashFilterArgument(
      std::shared_ptr<F> filter)
      : filter_(std::move(filter)) {
    isNone_ = filter_ == nullptr;
  }
  FRCrashFilterArgument(std::vector<FRCrashFilterArgument> list)
      : list_(std::move(list)), isList_(true) {
    isNone_ = false;
  }
  FRCrashFilterArgument(fnd::Value value) : value_(std::move(value)) { isNone_ = value_.isNone(); }
  FRCrashFilterArgument(const char* text) : FRCrashFilterArgument(fnd::Value(text)) {}
  FRCrashFilterArgument(std::string text) : FRCrashFilterArgument(fnd::Value(std::move(text))) {}

  bool isNone() const { return isNone_; }
  bool isList() const { return isList_; }
  const std::shared_ptr<FRCrashReportFilter>& filter() const { return filter_; }
  const std::vector<FRCrashFilterArgument>& list() const { return list_; }
  const fnd::Value& value() const { return value_; }
  // The text form that "%@" prints.
  std::string description() const;

 private:
  std::shared_ptr<FRCrashReportFilter> filter_;
  std::vector<FRCrashFilterArgument> list_;
  fnd::Value value_;
  bool isList_ = false;
  bool isNone_ = true;
};

using FRCrashFilterList = std::vector<std::shared_ptr<FRCrashReportFilter>>;

// Completes at once with the reports it was given.
class FRCrashReportFilterPassthrough : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterPassthrough";
  static std::shared_ptr<FRCrashReportFilterPassthrough> filter();
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};

// Runs its filters one after another, each on the previous one's output. A filter that stops
// (completed false) stops the pipeline with its list and error; an error that comes with
// completed true is dropped unless it comes from the last filter.
class FRCrashReportFilterPipeline : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterPipeline";

  FRCrashReportFilterPipeline() = default;
  // Arguments up to the first none; a list argument contributes its elements.
  explicit FRCrashReportFilterPipeline(std::vector<FRCrashFilterArgument> filters);
  static std::shared_ptr<FRCrashReportFilterPipeline> filterWithFilters(
      std::vector<FRCrashFilterArgument> filters);
  // A list whose elements that are themselves lists contribute their elements, one level deep.
  static std::shared_ptr<FRCrashReportFilterPipeline> initWithFiltersArray(
      std::vector<FRCrashFilterArgument> filters);

  const FRCrashFilterList& filters() const { return filters_; }
  void setFilters(FRCrashFilterList filters) { filters_ = std::move(filters); }
  // Puts the filter in front of all others: it runs first.
  void addFilter(std::shared_ptr<FRCrashReportFilter> filter);

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  FRCrashFilterList filters_;
};

// Gives every inner filter the same incoming reports and joins their outputs: output i is a
// dictionary holding filter j's i-th output under keys[j]. As many outputs as the first filter
// gave; later filters' extra outputs are dropped, and a filter with fewer leaves its key out.
class FRCrashReportFilterCombine : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterCombine";

  FRCrashReportFilterCombine() = default;
  FRCrashReportFilterCombine(FRCrashFilterList filters, std::vector<fnd::Value> keys)
      : filters_(std::move(filters)), keys_(std::move(keys)) {}
  // Alternating filter, key, filter, key, ... up to the first none. In a filter slot a list
  // becomes a pipeline of its elements, and anything else that is no filter is logged and
  // skipped (the next argument is read as a filter again).
  static std::shared_ptr<FRCrashReportFilterCombine> filterWithFiltersAndKeys(
      std::vector<FRCrashFilterArgument> filtersAndKeys);
  static std::shared_ptr<FRCrashReportFilterCombine> initWithFiltersKeys(
      FRCrashFilterList filters, std::vector<fnd::Value> keys);

  const FRCrashFilterList& filters() const { return filters_; }
  void setFilters(FRCrashFilterList filters) { filters_ = std::move(filters); }
  const std::vector<fnd::Value>& keys() const { return keys_; }
  void setKeys(std::vector<fnd::Value> keys) { keys_ = std::move(keys); }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  FRCrashFilterList filters_;
  std::vector<fnd::Value> keys_;
};

// Each report's value under a key: a text key is a key path ("a/b" reads b inside a); any other
// key is a plain dictionary lookup.
class FRCrashReportFilterObjectForKey : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterObjectForKey";

  FRCrashReportFilterObjectForKey(fnd::Value key, bool allowNotFound)
      : key_(std::move(key)), allowNotFound_(allowNotFound) {}
  static std::shared_ptr<FRCrashReportFilterObjectForKey> filterWithKey(fnd::Value key,
                                                                        bool allowNotFound);

  const fnd::Value& key() const { return key_; }
  void setKey(fnd::Value key) { key_ = std::move(key); }
  // When true, a missing value gives an empty dictionary in its place instead of an error.
  bool allowNotFound() const { return allowNotFound_; }
  void setAllowNotFound(bool allow) { allowNotFound_ = allow; }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  fnd::Value key_;
  bool allowNotFound_;
};

// Each report becomes one text: the values at the key paths in order (an absent one as
// "(null)"), with separatorFmt (one "%@", given the next key path) between them. Never fails.
class FRCrashReportFilterConcatenate : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterConcatenate";

  // Key paths up to the first none; a list contributes its elements.
  FRCrashReportFilterConcatenate(std::string separatorFmt, std::vector<FRCrashFilterArgument> keys);
  static std::shared_ptr<FRCrashReportFilterConcatenate> filterWithSeparatorFmt(
      std::string separatorFmt, std::vector<FRCrashFilterArgument> keys);
  static std::shared_ptr<FRCrashReportFilterConcatenate> initWithSeparatorFmtKeysArray(
      std::string separatorFmt, std::vector<FRCrashFilterArgument> keys);

  const std::string& separatorFmt() const { return separatorFmt_; }
  void setSeparatorFmt(std::string fmt) { separatorFmt_ = std::move(fmt); }
  const std::vector<std::string>& keys() const { return keys_; }
  void setKeys(std::vector<std::string> keys) { keys_ = std::move(keys); }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  FRCrashReportFilterConcatenate() = default;
  std::string separatorFmt_;
  std::vector<std::string> keys_;
};

// Each report becomes a dictionary of the values at the key paths, each stored under the path's
// last component. A path missing from a report stops the filter.
class FRCrashReportFilterSubset : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterSubset";

  // Key paths up to the first none; a list contributes its elements.
  explicit FRCrashReportFilterSubset(std::vector<FRCrashFilterArgument> keyPaths);
  static std::shared_ptr<FRCrashReportFilterSubset> filterWithKeys(
      std::vector<FRCrashFilterArgument> keyPaths);
  static std::shared_ptr<FRCrashReportFilterSubset> initWithKeysArray(
      std::vector<FRCrashFilterArgument> keyPaths);

  const std::vector<std::string>& keyPaths() const { return keyPaths_; }
  void setKeyPaths(std::vector<std::string> keyPaths) { keyPaths_ = std::move(keyPaths); }

  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  FRCrashReportFilterSubset() = default;
  std::vector<std::string> keyPaths_;
};

// Data reports to texts (UTF-8). A report that is not data, or not valid UTF-8, stops the filter.
class FRCrashReportFilterDataToString : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterDataToString";
  static std::shared_ptr<FRCrashReportFilterDataToString> filter();
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};

// Text reports to UTF-8 data. A report that is not a text, or not valid UTF-8, stops the filter.
class FRCrashReportFilterStringToData : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterStringToData";
  static std::shared_ptr<FRCrashReportFilterStringToData> filter();
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};

// Any report to a text. Never fails.
class FRCrashReportFilterStringify : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterStringify";
  static std::shared_ptr<FRCrashReportFilterStringify> filter();
  // A text unchanged; data read as UTF-8 (each invalid byte becomes U+FFFD, so that a damaged
  // report still reads); anything else in its "%@" text form.
  static std::string stringifyObject(const fnd::Value& object);
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
};
