/*
 * Provides the general report filters and the argument helpers they share. Every filter answers
 * through frcrash_callCompletion with a list, a completed flag and an optional error. The filters
 * that can fail stop at the first failing report and pass on the outputs made before it. Pipeline
 * and Combine hand their work to FRCrashFilterChainRun, which runs the inner filters one after
 * another through their callbacks. A pipeline feeds each filter the previous filter's output,
 * while a combine feeds every filter the original reports and merges their outputs under keys.
 * Constructors taking loose arguments cut them at the first none, while the *Array variants use
 * the whole list.
 */
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"

#include <utility>

#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

using fnd::Value;

std::string FRCrashFilterArgument::description() const {
  if (isList_) {
    std::string text = "(";
    for (size_t i = 0; i < list_.size(); ++i) {
      // Elements are joined with ", ", so a two-element list prints as "(first, second)".
      text += (i == 0 ? "" : ", ") + list_[i].description();
    }
    return text + ")";
  }
  if (filter_) return fnd::format("<filter %p>", static_cast<const void*>(filter_.get()));
  return value_.description();
}

namespace {

// The arguments before the first none.
std::vector<FRCrashFilterArgument> untilNone(std::vector<FRCrashFilterArgument> arguments) {
  // Works on its own copy of the vector. A none at index 0 gives an empty list, and a list with no
  // none is returned whole.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].isNone()) {
      arguments.erase(arguments.begin() + long(i), arguments.end());
      break;
    }
  }
  return arguments;
}

// A list whose list elements contribute their elements instead of themselves (one level).
std::vector<FRCrashFilterArgument> flattened(const std::vector<FRCrashFilterArgument>& arguments) {
  std::vector<FRCrashFilterArgument> flat;
  for (const FRCrashFilterArgument& argument : arguments) {
    // Flattens only one level: a list nested inside a list stays a single list argument.
    if (argument.isList()) {
      flat.insert(flat.end(), argument.list().begin(), argument.list().end());
    } else {
      flat.push_back(argument);
    }
  }
  return flat;
}

FRCrashFilterList filtersOf(const std::vector<FRCrashFilterArgument>& arguments) {
  FRCrashFilterList filters;
  for (const FRCrashFilterArgument& argument : flattened(arguments)) {
    if (argument.filter()) {
      filters.push_back(argument.filter());
    } else {
      // Arguments that are not filters are logged and skipped, so the result can be shorter than
      // the input.
      FRLOGOBJ_ERROR("Not a filter: %@", argument.description());
    }
  }
  return filters;
}

std::string textOf(const Value& value) {
  return value.isString() ? value.string() : value.description();
}

std::vector<std::string> keyPathsOf(const std::vector<FRCrashFilterArgument>& arguments) {
  std::vector<std::string> keys;
  for (const FRCrashFilterArgument& argument : flattened(arguments)) {
    // Filters and lists have no key text of their own, so their description is used. A text value
    // is used as it is, and any other value is used through its description.
    keys.push_back(argument.filter() || argument.isList() ? argument.description()
                                                          : textOf(argument.value()));
  }
  return keys;
}

fnd::Error filterError(const char* className, std::string_view description) {
  // The class name serves as the error domain. The description is passed as an argument to "%@"
  // rather than as the format, so a "%" in it is not read as a format sign.
  return errorWithDomain(className, 0, "%@", std::string(description));
}

// The state of one pipeline or combine call. It keeps itself alive while the chain runs; inner
// filters reach it through a weak reference, so a filter that holds on to its completion after
// the chain ended keeps nothing alive. When the chain ends, its last strong reference is dropped
// from the main queue, never from inside the inner filter that is still on the stack.
class FRCrashFilterChainRun : public std::enable_shared_from_this<FRCrashFilterChainRun> {
 public:
  enum class Mode { Pipeline, Combine };

  FRCrashFilterChainRun(Mode mode, const char* className, FRCrashFilterList filters, Value reports,
                        FRCrashFilterCompletion completion, std::vector<Value> keys = {})
      : mode_(mode),
        className_(className),
        filters_(std::move(filters)),
        keys_(std::move(keys)),
        reports_(std::move(reports)),
        completion_(std::move(completion)) {}

  void start() {
    // start must be the first call, and the run must already be owned by a shared_ptr because
    // shared_from_this is taken here. self_ keeps the run alive until end.
    self_ = shared_from_this();
    runFilter(reports_);
  }

 private:
  void runFilter(Value input) {
    // The callback holds only a weak reference. After end has released self_ on the main queue,
    // late callbacks find nothing and do nothing.
    std::weak_ptr<FRCrashFilterChainRun> weak = self_;
    // filters_ is never empty here, because both callers complete directly when there are no
    // filters.
    std::shared_ptr<FRCrashReportFilter> filter = filters_[index_];
    filter->filterReports(std::move(input),
                          [weak](Value list, bool completed, fnd::OptionalError error) {
                            if (std::shared_ptr<FRCrashFilterChainRun> run = weak.lock()) {
                              run->filterDone(std::move(list), completed, std::move(error));
                            }
                          });
  }

  void filterDone(Value list, bool completed, fnd::OptionalError error) {
    if (ended_) return;  // a filter that called back twice
    // A filter that did not complete ends the whole chain with its own list and error.
    if (!completed) {
      end(std::move(list), false, std::move(error));
      return;
    }
    // A completed filter that returned no list ends the chain as failed.
    if (list.isNone()) {
      end(Value(), false, filterError(className_, "filteredReports was nil"));
      return;
    }
    // Combine keeps every filter's output, in filter order, for combined.
    if (mode_ == Mode::Combine) results_.push_back(list);
    if (++index_ < filters_.size()) {
      // An error that came with completed true dies here: only the last filter's reaches the
      // caller.
      runFilter(mode_ == Mode::Combine ? reports_ : std::move(list));
      return;
    }
    end(mode_ == Mode::Combine ? combined() : std::move(list), true, std::move(error));
  }

  Value combined() const {
    Value outputs = Value::array();
    // The first filter's output sets the number of entries. Each entry maps key text to the i-th
    // output of each filter, and a shorter output simply leaves its key out. Keys "a" and "b" with
    // outputs [x, y] and [z] give [{a: x, b: z}, {a: y}].
    size_t count = results_.front().count();
    for (size_t i = 0; i < count; ++i) {
      Value entry = Value::dictionary();
      for (size_t j = 0; j < results_.size(); ++j) {
        if (i < results_[j].count()) entry.set(textOf(keys_[j]), results_[j].at(i));
      }
      outputs.append(entry);
    }
    return outputs;
  }

  void end(Value list, bool completed, fnd::OptionalError error) {
    // ended_ is set before the completion runs, so a second callback made from inside it is
    // ignored. self_ is moved into a main-queue task so the run is not destroyed while the calling
    // filter is still on the stack.
    ended_ = true;
    frcrash_callCompletion(completion_, std::move(list), completed, std::move(error));
    fnd::DispatchQueue::main().async([keep = std::move(self_)]() mutable { keep.reset(); });
  }

  Mode mode_;
  const char* className_;
  FRCrashFilterList filters_;
  std::vector<Value> keys_;
  Value reports_;
  FRCrashFilterCompletion completion_;
  // The strong self-reference, held from start until end.
  std::shared_ptr<FRCrashFilterChainRun> self_;
  // The position in filters_ of the filter that is running.
  size_t index_ = 0;
  std::vector<Value> results_;
  bool ended_ = false;
};

// Applies a per-report conversion in order; the first failure stops the filter with what was
// converted before it.
template <typename Convert>
void convertEach(const Value& reports, const FRCrashFilterCompletion& onCompletion,
                 Convert convert) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    fnd::OptionalError error;
    Value output = convert(report, &error);
    // A none output means failure. The error the conversion filled in is passed on, together with
    // the reports converted so far.
    if (output.isNone()) {
      frcrash_callCompletion(onCompletion, outputs, false, std::move(error));
      return;
    }
    outputs.append(std::move(output));
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

// UTF-8 text from bytes; each byte that does not start a valid sequence becomes U+FFFD.
std::string lossyUTF8(const fnd::Bytes& bytes) {
  // Valid input is copied whole; the byte-by-byte path below runs only for invalid input.
  if (fnd::isValidUTF8(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return std::string(bytes.begin(), bytes.end());
  }
  std::string text;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t length = 1;
    uint8_t lead = bytes[i];
    // The lead byte sets the expected length: 2, 3 or 4 for the ranges below, otherwise 1. Leads
    // from 0x80 to 0xC1 and above 0xF4 stay at length 1, fail the check below, and are replaced.
    if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    std::string_view candidate(reinterpret_cast<const char*>(bytes.data()) + i,
                               std::min(length, bytes.size() - i));
    // An invalid or truncated sequence replaces only its lead byte, and the following bytes are
    // then judged on their own. For example, E2 82 41 gives U+FFFD, U+FFFD, "A".
    if (lead < 0x80 || (candidate.size() == length && fnd::isValidUTF8(candidate))) {
      text.append(candidate);
      i += candidate.size();
    } else {
      text.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return text;
}

}  // namespace

// ----- Pass-through -----

std::shared_ptr<FRCrashReportFilterPassthrough> FRCrashReportFilterPassthrough::filter() {
  return std::make_shared<FRCrashReportFilterPassthrough>();
}

void FRCrashReportFilterPassthrough::filterReports(Value reports,
                                                   FRCrashFilterCompletion onCompletion) {
  frcrash_callCompletion(onCompletion, std::move(reports), true, std::nullopt);
}

// ----- Pipeline -----

FRCrashReportFilterPipeline::FRCrashReportFilterPipeline(std::vector<FRCrashFilterArgument> filters)
    : filters_(filtersOf(untilNone(std::move(filters)))) {}

std::shared_ptr<FRCrashReportFilterPipeline> FRCrashReportFilterPipeline::filterWithFilters(
    std::vector<FRCrashFilterArgument> filters) {
  return std::make_shared<FRCrashReportFilterPipeline>(std::move(filters));
}

std::shared_ptr<FRCrashReportFilterPipeline> FRCrashReportFilterPipeline::initWithFiltersArray(
    std::vector<FRCrashFilterArgument> filters) {
  auto pipeline = std::make_shared<FRCrashReportFilterPipeline>();
  // Unlike the constructor, this does not cut the list at a none; every argument goes through
  // filtersOf.
  pipeline->filters_ = filtersOf(filters);
  return pipeline;
}

void FRCrashReportFilterPipeline::addFilter(std::shared_ptr<FRCrashReportFilter> filter) {
  // A new filter goes to the front, so it runs before the filters already present.
  filters_.insert(filters_.begin(), std::move(filter));
}

void FRCrashReportFilterPipeline::filterReports(Value reports,
                                                FRCrashFilterCompletion onCompletion) {
  // With no filters, the reports pass through unchanged and the filter completes at once.
  if (filters_.empty()) {
    frcrash_callCompletion(onCompletion, std::move(reports), true, std::nullopt);
    return;
  }
  // After start the run owns itself, so the temporary shared_ptr can go when this statement ends.
  std::make_shared<FRCrashFilterChainRun>(FRCrashFilterChainRun::Mode::Pipeline, kClassName,
                                          filters_, std::move(reports), std::move(onCompletion))
      ->start();
}

// ----- Combine -----

std::shared_ptr<FRCrashReportFilterCombine> FRCrashReportFilterCombine::filterWithFiltersAndKeys(
    std::vector<FRCrashFilterArgument> filtersAndKeys) {
  FRCrashFilterList filters;
  std::vector<Value> keys;
  // Arguments alternate between filter and key, and a list in a filter slot becomes a pipeline of
  // its elements. An argument that is not a filter is skipped without using up the filter slot, so
  // the next argument is still read as a filter. A key slot whose value is none is logged and
  // dropped, which leaves fewer keys than filters.
  bool filterSlot = true;
  for (const FRCrashFilterArgument& argument : untilNone(std::move(filtersAndKeys))) {
    if (filterSlot) {
      if (argument.isList()) {
        filters.push_back(FRCrashReportFilterPipeline::initWithFiltersArray(argument.list()));
      } else if (argument.filter()) {
        filters.push_back(argument.filter());
      } else {
        FRLOGOBJ_ERROR("Not a filter: %@", argument.description());
        continue;
      }
      filterSlot = false;
    } else {
      if (argument.value().isNone()) {
        FRLOGOBJ_ERROR("key entry was nil");
      } else {
        keys.push_back(argument.value());
      }
      filterSlot = true;
    }
  }
  return std::make_shared<FRCrashReportFilterCombine>(std::move(filters), std::move(keys));
}

std::shared_ptr<FRCrashReportFilterCombine> FRCrashReportFilterCombine::initWithFiltersKeys(
    FRCrashFilterList filters, std::vector<Value> keys) {
  return std::make_shared<FRCrashReportFilterCombine>(std::move(filters), std::move(keys));
}

void FRCrashReportFilterCombine::filterReports(Value reports,
                                               FRCrashFilterCompletion onCompletion) {
  if (filters_.empty()) {
    frcrash_callCompletion(onCompletion, std::move(reports), true, std::nullopt);
    return;
  }
  // Keys pair with filters by position, so the two counts must match before the run starts.
  if (filters_.size() != keys_.size()) {
    frcrash_callCompletion(
        onCompletion, std::move(reports), false,
        errorWithDomain(kClassName, 0, "Key/filter mismatch (%d keys, %d filters",
                        int(keys_.size()), int(filters_.size())));
    return;
  }
  std::make_shared<FRCrashFilterChainRun>(FRCrashFilterChainRun::Mode::Combine, kClassName,
                                          filters_, std::move(reports), std::move(onCompletion),
                                          keys_)
      ->start();
}

// ----- Object for key -----

std::shared_ptr<FRCrashReportFilterObjectForKey> FRCrashReportFilterObjectForKey::filterWithKey(
    Value key, bool allowNotFound) {
  return std::make_shared<FRCrashReportFilterObjectForKey>(std::move(key), allowNotFound);
}

void FRCrashReportFilterObjectForKey::filterReports(Value reports,
                                                    FRCrashFilterCompletion onCompletion) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    // Dictionaries are keyed by texts: a key of any other kind finds nothing in them.
    Value object = key_.isString() ? objectForKeyPath(report, key_.string()) : Value();
    if (object.isNone()) {
      if (!allowNotFound_) {
        frcrash_callCompletion(onCompletion, outputs, false,
                               errorWithDomain(kClassName, 0, "Key not found: %@", key_));
        return;
      }
      // With allowNotFound set, a missing key gives an empty dictionary, so the outputs keep one
      // entry per report.
      object = Value::dictionary();
    }
    outputs.append(object);
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

// ----- Concatenate -----

FRCrashReportFilterConcatenate::FRCrashReportFilterConcatenate(
    std::string separatorFmt, std::vector<FRCrashFilterArgument> keys)
    : separatorFmt_(std::move(separatorFmt)), keys_(keyPathsOf(untilNone(std::move(keys)))) {}

std::shared_ptr<FRCrashReportFilterConcatenate>
FRCrashReportFilterConcatenate::filterWithSeparatorFmt(std::string separatorFmt,
                                                       std::vector<FRCrashFilterArgument> keys) {
  return std::make_shared<FRCrashReportFilterConcatenate>(std::move(separatorFmt), std::move(keys));
}

std::shared_ptr<FRCrashReportFilterConcatenate>
FRCrashReportFilterConcatenate::initWithSeparatorFmtKeysArray(
    std::string separatorFmt, std::vector<FRCrashFilterArgument> keys) {
  std::shared_ptr<FRCrashReportFilterConcatenate> filter(new FRCrashReportFilterConcatenate());
  filter->separatorFmt_ = std::move(separatorFmt);
  filter->keys_ = keyPathsOf(keys);
  return filter;
}

void FRCrashReportFilterConcatenate::filterReports(Value reports,
                                                   FRCrashFilterCompletion onCompletion) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    std::string text;
    bool first = true;
    for (const std::string& key : keys_) {
      // The separator is formatted with the key that follows it. A separator such as "\n--- %@
      // ---\n" therefore puts a heading before every key except the first.
      if (!first) text += fnd::format(separatorFmt_, key);
      first = false;
      // A missing key path prints through "%@" as a none value; this filter never fails.
      text += fnd::format("%@", objectForKeyPath(report, key));
    }
    outputs.append(Value(std::move(text)));
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

// ----- Subset -----

FRCrashReportFilterSubset::FRCrashReportFilterSubset(std::vector<FRCrashFilterArgument> keyPaths)
    : keyPaths_(keyPathsOf(untilNone(std::move(keyPaths)))) {}

std::shared_ptr<FRCrashReportFilterSubset> FRCrashReportFilterSubset::filterWithKeys(
    std::vector<FRCrashFilterArgument> keyPaths) {
  return std::make_shared<FRCrashReportFilterSubset>(std::move(keyPaths));
}

std::shared_ptr<FRCrashReportFilterSubset> FRCrashReportFilterSubset::initWithKeysArray(
    std::vector<FRCrashFilterArgument> keyPaths) {
  std::shared_ptr<FRCrashReportFilterSubset> filter(new FRCrashReportFilterSubset());
  filter->keyPaths_ = keyPathsOf(keyPaths);
  return filter;
}

void FRCrashReportFilterSubset::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  Value outputs = Value::array();
  for (const Value& report : reports.elements()) {
    Value subset = Value::dictionary();
    for (const std::string& keyPath : keyPaths_) {
      Value object = objectForKeyPath(report, keyPath);
      if (object.isNone()) {
        frcrash_callCompletion(
            onCompletion, outputs, false,
            errorWithDomain(kClassName, 0, "Report did not have key path %@", keyPath));
        return;
      }
      // Each value is stored under the last component of its key path, so "system/machine" becomes
      // "machine". A path that does not resolve fails the whole filter.
      size_t slash = keyPath.rfind('/');
      subset.set(slash == std::string::npos ? keyPath : keyPath.substr(slash + 1), object);
    }
    outputs.append(subset);
  }
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}

// ----- Conversions -----

std::shared_ptr<FRCrashReportFilterDataToString> FRCrashReportFilterDataToString::filter() {
  return std::make_shared<FRCrashReportFilterDataToString>();
}

void FRCrashReportFilterDataToString::filterReports(Value reports,
                                                    FRCrashFilterCompletion onCompletion) {
  convertEach(reports, onCompletion, [](const Value& report, fnd::OptionalError* error) {
    std::optional<std::string> text;
    // Only data values are converted; text and other kinds fail in the same way as invalid UTF-8.
    if (report.isData()) text = fnd::stringFromUTF8(report.bytes());
    if (!text) {
      fillError(error, kClassName, 0, "Could not convert report from UTF-8");
      return Value();
    }
    return Value(std::move(*text));
  });
}

std::shared_ptr<FRCrashReportFilterStringToData> FRCrashReportFilterStringToData::filter() {
  return std::make_shared<FRCrashReportFilterStringToData>();
}

void FRCrashReportFilterStringToData::filterReports(Value reports,
                                                    FRCrashFilterCompletion onCompletion) {
  convertEach(reports, onCompletion, [](const Value& report, fnd::OptionalError* error) {
    // Text is checked for valid UTF-8 before its bytes are copied out.
    if (!report.isString() || !fnd::isValidUTF8(report.string())) {
      fillError(error, kClassName, 0, "Could not convert report to UTF-8");
      return Value();
    }
    return Value::data(report.string().data(), report.string().size());
  });
}

std::shared_ptr<FRCrashReportFilterStringify> FRCrashReportFilterStringify::filter() {
  return std::make_shared<FRCrashReportFilterStringify>();
}

std::string FRCrashReportFilterStringify::stringifyObject(const Value& object) {
  if (object.isString()) return object.string();
  // Data that is not valid UTF-8 is still printed, with U+FFFD for bad bytes; any other kind of
  // value goes through "%@".
  if (object.isData()) return lossyUTF8(object.bytes());
  return fnd::format("%@", object);
}

void FRCrashReportFilterStringify::filterReports(Value reports,
                                                 FRCrashFilterCompletion onCompletion) {
  Value outputs = Value::array();
  // Never fails: every report yields one text.
  for (const Value& report : reports.elements()) outputs.append(Value(stringifyObject(report)));
  frcrash_callCompletion(onCompletion, outputs, true, std::nullopt);
}
