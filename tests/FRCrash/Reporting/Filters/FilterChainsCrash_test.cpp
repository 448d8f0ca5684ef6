// Chains of report filters over real crash reports, checking order, counts and the exact errors.
#include <gtest/gtest.h>

#include <thread>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterGZip.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterJSON.h"
#include "platform/foundation/Dispatch.h"
#include "tests/support/FacadeReports.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;

namespace {

// Two stored reports written by crashing child processes: a user-reported exception (tag "one"),
// then a segmentation fault (tag "two"), read back through the facade in store order.
Value g_reports;

class FilterChainTest : public ::testing::Test {
 protected:
  // Runs once before the suite. The function-local static keeps the scratch directory alive until
  // the process exits, so the stored report files remain readable by every test.
  static void SetUpTestSuite() {
    static testsupport::ScratchDir dir;
    // Each pair names a crash for the helper to cause and the tag it stores under user/tag. The
    // order of the pairs is the store order the cases below depend on, for example texts({"one",
    // "two"}).
    g_reports = testsupport::crashAndReadReports(FACADE_HELPER_PATH, dir.path(),
                                                 {{"user-nonfatal", "one"}, {"segv", "two"}});
  }

  // Checked in every test rather than in the suite's set-up, where a fatal failure would show
  // the tests as skipped instead of failed.
  void SetUp() override { ASSERT_EQ(g_reports.count(), 2u) << "the helper left no reports"; }

  // Runs pending run-loop work after each test. This lets state left queued by one test, such as
  // the pipeline call state described at LaterFilter, be released before the next test starts.
  void TearDown() override { fnd::RunLoop::drainPending(); }
};

// Holds what the completion handed back. calls counts invocations, so a filter that answers twice
// or never shows up in the checks below.
struct Outcome {
  Value reports;
  bool completed = false;
  fnd::OptionalError error;
  int calls = 0;
};

// Only suits filters that call the completion before filterReports returns. The lambda refers to
// the local outcome, which is gone once this returns, so a filter that answers later must be
// driven by hand, as the last test does.
Outcome runFilter(FRCrashReportFilter& filter, Value reports) {
  Outcome outcome;
  filter.filterReports(std::move(reports),
                       [&](Value list, bool completed, fnd::OptionalError error) {
                         outcome.reports = std::move(list);
                         outcome.completed = completed;
                         outcome.error = std::move(error);
                         // Incremented rather than set, so a second call makes calls 2 and fails
                         // EXPECT_EQ(outcome.calls, 1).
                         outcome.calls++;
                       });
  return outcome;
}

// Answers with what it was told to, whatever it is given.
class ScriptedFilter : public FRCrashReportFilter {
 public:
  // error defaults to none, so a scripted stop without an error stands for a filter that declined
  // without failing.
  ScriptedFilter(Value output, bool completed, fnd::OptionalError error = std::nullopt)
      : output_(std::move(output)), completed_(completed), error_(std::move(error)) {}
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    // Keeps every input it was handed, so tests can check which list each inner filter received.
    seen.push_back(reports);
    frcrash_callCompletion(onCompletion, output_, completed_, error_);
  }
  std::vector<Value> seen;

 private:
  Value output_;
  bool completed_;
  fnd::OptionalError error_;
};

// Appends its name to every text report (and to a shared log), so the order of a chain shows.
class MarkFilter : public FRCrashReportFilter {
 public:
  // log is borrowed, not owned; the vector must outlive every call of filterReports.
  MarkFilter(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    // Logs on entry, so the log order is the order in which a chain called its filters.
    log_->push_back(name_);
    Value out = Value::array();
    // Assumes every report is text; "x" through a filter named "new" becomes "xnew".
    for (const Value& r : reports.elements()) out.append(Value(r.string() + name_));
    frcrash_callCompletion(onCompletion, out, true, std::nullopt);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Every expected error in these tests has code 0, and the table test checks the code against 0
// directly.
fnd::Error err(const char* domain, const std::string& description) {
  return fnd::Error::withDescription(domain, 0, description);
}

Value texts(std::initializer_list<const char*> items) {
  Value list = Value::array();
  for (const char* item : items) list.append(Value(item));
  return list;
}

// One row of the table test. make builds a fresh filter for each row, so no state carries over
// between rows. When expected is none, the filter must return the very list object it was given.
// When error is empty and completed is false, only the JSON codec's domain is checked.
struct ChainCase {
  const char* name;
  std::function<std::shared_ptr<FRCrashReportFilter>()> make;
  Value expected;  // the output list (none: expect none)
  bool completed;
  std::optional<fnd::Error> error;
};

// The expected values show the two real reports: the first has crash/error/type "user" and a
// user_reported name, and the second has type "mach" and no user_reported section.
TEST_F(FilterChainTest, ChainsOverRealReports) {
  const ChainCase cases[] = {
      {"object for key path reads nested values in report order",
       [] { return FRCrashReportFilterObjectForKey::filterWithKey("user/tag", false); },
       texts({"one", "two"}), true, std::nullopt},
      {"pipeline: subset, JSON, gzip and back keeps each report apart and in order",
       [] {
         // Subset keeps each path under its last component, "type" and "tag". After the round trip
         // through JSON, gzip and text, concatenate puts the key-filled separator only between
         // values: "user" + " tag=" + "one".
         return FRCrashReportFilterPipeline::filterWithFilters(
             {FRCrashReportFilterSubset::filterWithKeys({"crash/error/type", "user/tag"}),
              FRCrashReportFilterJSONEncode::filterWithOptions(3),
              FRCrashReportFilterGZipCompress::filterWithCompressionLevel(-1),
              FRCrashReportFilterGZipDecompress::filter(),
              FRCrashReportFilterDataToString::filter(), FRCrashReportFilterStringToData::filter(),
              FRCrashReportFilterJSONDecode::filterWithOptions(0),
              FRCrashReportFilterConcatenate::filterWithSeparatorFmt(" %@=", {"type", "tag"})});
       },
       texts({"user tag=one", "mach tag=two"}), true, std::nullopt},
      {"combine joins each filter's output for the same report under its key",
       [] {
         // Arguments alternate filter then key. The nested list acts as a chain, "user" and then
         // "tag", which yields "one" for the first report.
         return FRCrashReportFilterCombine::filterWithFiltersAndKeys(
             {FRCrashReportFilterObjectForKey::filterWithKey("crash/error/type", false), "type",
              std::vector<FRCrashFilterArgument>{
                  FRCrashReportFilterObjectForKey::filterWithKey("user", false),
                  FRCrashReportFilterObjectForKey::filterWithKey("tag", false)},
              "tag"});
       },
       Value::array({Value::dictionary({{"type", "user"}, {"tag", "one"}}),
                     Value::dictionary({{"type", "mach"}, {"tag", "two"}})}),
       true, std::nullopt},
      {"concatenate writes (null) for a missing path and never fails",
       [] {
         // The nested list is flattened into a plain key path. Each value is followed by the
         // separator filled with the next key, so "one" + "-user/missing-" + "(null)".
         return FRCrashReportFilterConcatenate::initWithSeparatorFmtKeysArray(
             "-%@-", {"user/tag", std::vector<FRCrashFilterArgument>{"user/missing"}});
       },
       texts({"one-user/missing-(null)", "two-user/missing-(null)"}), true, std::nullopt},
      {"subset stops at the first report without the path, handing on the ones done",
       [] {
         // The first report has both paths; the second lacks user_reported/name. So one subset is
         // handed on, completed is false, and the error names that path.
         return FRCrashReportFilterSubset::filterWithKeys(
             {"user/tag", "crash/error/user_reported/name"});
       },
       Value::array({Value::dictionary({{"tag", "one"}, {"name", "FacadeUserError"}})}), false,
       err("FRCrashReportFilterSubset",
           "Report did not have key path crash/error/user_reported/name")},
      {"object for key stops at a missing value",
       [] {
         // The first report yields "FacadeUserError" and the second report stops the filter, so
         // the partial list holds one value.
         return FRCrashReportFilterObjectForKey::filterWithKey("crash/error/user_reported/name",
                                                               false);
       },
       texts({"FacadeUserError"}), false,
       err("FRCrashReportFilterObjectForKey", "Key not found: crash/error/user_reported/name")},
      {"object for key puts an empty dictionary in place of a missing value when allowed",
       [] {
         // With the allowance set, the second report's missing value becomes an empty dictionary
         // and the filter completes.
         return FRCrashReportFilterObjectForKey::filterWithKey("crash/error/user_reported/name",
                                                               true);
       },
       Value::array({Value("FacadeUserError"), Value::dictionary()}), true, std::nullopt},
      {"object for key with a number is a plain lookup, which texts keys never match",
       [] { return FRCrashReportFilterObjectForKey::filterWithKey(3, false); }, Value::array(),
       false, err("FRCrashReportFilterObjectForKey", "Key not found: 3")},
      {"combine with more filters than keys fails with the incoming reports",
       [] {
         // There are two filters but one key, so the result must be the incoming list itself
         // (expected is none). The description is matched character for character.
         return FRCrashReportFilterCombine::initWithFiltersKeys(
             {FRCrashReportFilterPassthrough::filter(), FRCrashReportFilterPassthrough::filter()},
             {"only"});
       },
       Value(), false, err("FRCrashReportFilterCombine", "Key/filter mismatch (1 keys, 2 filters")},
      {"string to data refuses a report that is no text",
       [] { return FRCrashReportFilterStringToData::filter(); }, Value::array(), false,
       err("FRCrashReportFilterStringToData", "Could not convert report to UTF-8")},
      {"gunzip of a dictionary stops at once",
       [] { return FRCrashReportFilterGZipDecompress::filter(); }, Value::array(), false,
       err("FRCrashReportFilterGZipDecompress", "Report is not data: NSMutableDictionary")},
      {"gunzip of JSON data that is not gzip gives zlib's error",
       [] {
         // JSON encoding yields data that is not gzip, so decompression fails with zlib's message
         // under the "NSData" domain.
         return FRCrashReportFilterPipeline::filterWithFilters(
             {FRCrashReportFilterJSONEncode::filterWithOptions(0),
              FRCrashReportFilterGZipDecompress::filter()});
       },
       Value::array(), false, err("NSData", "inflate: Invalid data")},
      {"JSON decode of a text that is no JSON gives the codec's error",
       [] {
         // The first step gives the plain texts "one" and "two", which are not JSON. The codec's
         // description is not fixed here, so only the domain is checked, by the final branch of
         // the loop.
         return FRCrashReportFilterPipeline::filterWithFilters(
             {FRCrashReportFilterObjectForKey::filterWithKey("user/tag", false),
              FRCrashReportFilterJSONDecode::filterWithOptions(0)});
       },
       Value::array(), false, std::nullopt /* checked by domain below */},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared_ptr from make() is a temporary that lives until the end of the full expression,
    // which is long enough because these filters answer synchronously.
    Outcome outcome = runFilter(*c.make(), g_reports);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.completed, c.completed);
    if (c.expected.isNone()) {
      // Identity, not equality: the filter must hand back the same list object it received.
      EXPECT_TRUE(outcome.reports.isIdenticalTo(g_reports));
    } else {
      EXPECT_EQ(outcome.reports, c.expected) << outcome.reports.description();
    }
    if (c.error) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain(), c.error->domain());
      EXPECT_EQ(outcome.error->code(), 0);
      EXPECT_EQ(outcome.error->localizedDescription(), c.error->localizedDescription());
    } else if (c.completed) {
      // gtest builds the streamed message only on failure, that is, only when error holds a value,
      // so the dereference happens only when there is an error to describe.
      EXPECT_FALSE(outcome.error) << outcome.error->description();
    } else {
      // Only the JSON decode case reaches this branch.
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain(), FRJSONCodecErrorDomain);
    }
  }
}

// Every filter, including an empty pipeline and a combine with no filters, must complete with an
// empty list and no error.
TEST_F(FilterChainTest, EmptyListPassesEveryFilterAsEmpty) {
  std::vector<std::shared_ptr<FRCrashReportFilter>> filters = {
      FRCrashReportFilterPassthrough::filter(),
      std::make_shared<FRCrashReportFilterPipeline>(),
      FRCrashReportFilterCombine::initWithFiltersKeys({}, {"ignored"}),
      FRCrashReportFilterCombine::initWithFiltersKeys({FRCrashReportFilterPassthrough::filter()},
                                                      {"k"}),
      FRCrashReportFilterObjectForKey::filterWithKey("a", false),
      FRCrashReportFilterConcatenate::filterWithSeparatorFmt(",", {"a"}),
      FRCrashReportFilterSubset::filterWithKeys({"a"}),
      FRCrashReportFilterDataToString::filter(),
      FRCrashReportFilterStringToData::filter(),
      FRCrashReportFilterGZipCompress::filterWithCompressionLevel(9),
      FRCrashReportFilterGZipDecompress::filter(),
      FRCrashReportFilterJSONEncode::filterWithOptions(0),
      FRCrashReportFilterJSONDecode::filterWithOptions(0),
      FRCrashReportFilterStringify::filter(),
  };
  // SCOPED_TRACE(i) labels a failure with its index into filters.
  for (size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome outcome = runFilter(*filters[i], Value::array());
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.reports.count(), 0u);
    EXPECT_FALSE(outcome.error);
  }
}

TEST_F(FilterChainTest, PipelineRunsAddedFiltersFirstAndStopsAtTheFirstStop) {
  std::vector<std::string> log;
  auto pipeline = FRCrashReportFilterPipeline::filterWithFilters(
      {std::make_shared<MarkFilter>("A", &log), std::make_shared<MarkFilter>("B", &log)});
  // addFilter puts the new filter at the front of the chain: the log reads "new", "A", "B", and
  // "x" becomes "xnewAB".
  pipeline->addFilter(std::make_shared<MarkFilter>("new", &log));
  Outcome outcome = runFilter(*pipeline, texts({"x", "y"}));
  EXPECT_EQ(log, (std::vector<std::string>{"new", "A", "B"}));
  EXPECT_EQ(outcome.reports, texts({"xnewAB", "ynewAB"}));

  // A stop passes through unchanged, with its partial list and its error (or none, as a declined
  // alert gives); nothing after it runs.
  for (bool withError : {true, false}) {
    log.clear();
    fnd::OptionalError stopError;
    if (withError) stopError = err("Inner", "inner failed");
    auto stopped = FRCrashReportFilterPipeline::filterWithFilters(
        {std::make_shared<MarkFilter>("A", &log),
         std::make_shared<ScriptedFilter>(texts({"partial"}), false, stopError),
         std::make_shared<MarkFilter>("never", &log)});
    outcome = runFilter(*stopped, texts({"x"}));
    // "never" is missing from the log, which shows nothing after the stop ran.
    EXPECT_EQ(log, std::vector<std::string>{"A"});
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.reports, texts({"partial"}));
    // With withError false, stopError stays empty, so this also checks that the pipeline reports
    // no error.
    EXPECT_EQ(outcome.error, stopError);
  }
}

TEST_F(FilterChainTest, PipelineAndCombineErrorsAndMissingLists) {
  // These filters report an error yet claim completion; the cases below show which such errors
  // survive a chain.
  auto middleError = std::make_shared<ScriptedFilter>(texts({"m"}), true, err("Mid", "lost"));
  auto lastError = std::make_shared<ScriptedFilter>(texts({"l"}), true, err("Last", "kept"));
  auto noList = std::make_shared<ScriptedFilter>(Value(), true);

  // Passthrough completes with no error after middleError, and the pipeline's result carries no
  // error, so a completed middle error is dropped.
  Outcome outcome = runFilter(*FRCrashReportFilterPipeline::filterWithFilters(
                                  {middleError, FRCrashReportFilterPassthrough::filter()}),
                              texts({"x"}));
  EXPECT_TRUE(outcome.completed);
  EXPECT_FALSE(outcome.error);

  // An error from the last stage is kept alongside completed true and the last stage's list.
  outcome = runFilter(*FRCrashReportFilterPipeline::filterWithFilters({middleError, lastError}),
                      texts({"x"}));
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.reports, texts({"l"}));
  EXPECT_EQ(outcome.error, err("Last", "kept"));

  // A filter that completes with no list stops both composites. Each composite reports its own
  // domain's error and no list, even though the inner filter said completed.
  const std::pair<std::shared_ptr<FRCrashReportFilter>, const char*> withNoList[] = {
      {FRCrashReportFilterPipeline::filterWithFilters({middleError, noList, lastError}),
       "FRCrashReportFilterPipeline"},
      {FRCrashReportFilterCombine::initWithFiltersKeys({middleError, noList}, {"a", "b"}),
       "FRCrashReportFilterCombine"},
  };
  for (const auto& [filter, domain] : withNoList) {
    SCOPED_TRACE(domain);
    outcome = runFilter(*filter, texts({"x"}));
    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(outcome.reports.isNone());
    EXPECT_EQ(outcome.error, err(domain, "filteredReports was nil"));
  }

  // Every combine filter sees the incoming reports; the first one's count decides the output.
  auto first = std::make_shared<ScriptedFilter>(texts({"a0", "a1", "a2"}), true);
  auto shorter = std::make_shared<ScriptedFilter>(texts({"b0"}), true);
  auto longer = std::make_shared<ScriptedFilter>(texts({"c0", "c1", "c2", "c3"}), true,
                                                 err("C", "last error"));
  // The output takes its length from first, so it has three reports. shorter's "b" appears only in
  // the first report, and longer's "c3" is dropped. The last error is kept while completed stays
  // true.
  outcome = runFilter(
      *FRCrashReportFilterCombine::initWithFiltersKeys({first, shorter, longer}, {"a", "b", "c"}),
      texts({"in"}));
  for (auto* f : {first.get(), shorter.get(), longer.get()}) {
    ASSERT_EQ(f->seen.size(), 1u);
    EXPECT_EQ(f->seen[0], texts({"in"}));
  }
  EXPECT_EQ(outcome.reports,
            Value::array({Value::dictionary({{"a", "a0"}, {"b", "b0"}, {"c", "c0"}}),
                          Value::dictionary({{"a", "a1"}, {"c", "c1"}}),
                          Value::dictionary({{"a", "a2"}, {"c", "c2"}})}));
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.error, err("C", "last error"));
}

TEST_F(FilterChainTest, ArgumentListsAlternateAndFlatten) {
  auto f1 = FRCrashReportFilterPassthrough::filter();
  auto f2 = FRCrashReportFilterStringify::filter();
  auto combine = FRCrashReportFilterCombine::filterWithFiltersAndKeys(
      {f1, "a", "x", "b", f2, "d", nullptr, f1, "after the end"});
  ASSERT_EQ(combine->filters().size(), 2u);
  EXPECT_EQ(combine->filters()[0], f1);
  EXPECT_EQ(combine->filters()[1], f2);
  EXPECT_EQ(combine->keys(), (std::vector<Value>{"a", "d"}));

  // Nested lists flatten in place: f1, [f2, f1], f2 becomes f1, f2, f1, f2.
  auto pipeline = FRCrashReportFilterPipeline::initWithFiltersArray(
      {f1, std::vector<FRCrashFilterArgument>{f2, f1}, f2});
  EXPECT_EQ(pipeline->filters(), (FRCrashFilterList{f1, f2, f1, f2}));
  // The nested keys flatten as well, and nullptr ends the list, so "e" is never read.
  auto subset = FRCrashReportFilterSubset::filterWithKeys(
      {"a/b", std::vector<FRCrashFilterArgument>{"c", "d"}, nullptr, "e"});
  EXPECT_EQ(subset->keyPaths(), (std::vector<std::string>{"a/b", "c", "d"}));
}

TEST_F(FilterChainTest, ConversionsOfDamagedText) {
  // Nine bytes, two of which are invalid UTF-8. Stringify replaces each with U+FFFD (EF BF BD),
  // while DataToString refuses the report.
  Value bad = Value::array({Value::data("ok \xff\xfe end", 9)});
  EXPECT_EQ(runFilter(*FRCrashReportFilterStringify::filter(), bad).reports,
            texts({"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}));
  Outcome outcome = runFilter(*FRCrashReportFilterDataToString::filter(), bad);
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.error,
            err("FRCrashReportFilterDataToString", "Could not convert report from UTF-8"));
  // Stringify turns a non-text value such as the number 3 into its text "3" and leaves text as it
  // is.
  EXPECT_EQ(runFilter(*FRCrashReportFilterStringify::filter(), Value::array({Value(3), Value("t")}))
                .reports,
            texts({"3", "t"}));
}

// An inner filter that answers later from another thread: the pipeline goes on from that thread
// and its call state lives until the main queue drops it.
class LaterFilter : public FRCrashReportFilter {
 public:
  void filterReports(Value reports, FRCrashFilterCompletion onCompletion) override {
    // Captures copies of the list and the completion, so both outlive this call; the answer comes
    // later from a global queue thread.
    fnd::DispatchQueue::global().async([reports, onCompletion] {
      frcrash_callCompletion(onCompletion, reports, true, std::nullopt);
    });
  }
};

TEST_F(FilterChainTest, PipelineGoesOnFromTheThreadOfALateFilter) {
  std::vector<std::string> log;
  std::mutex m;
  std::condition_variable cv;
  Outcome outcome;
  std::thread::id completionThread;
  auto pipeline = FRCrashReportFilterPipeline::filterWithFilters(
      {std::make_shared<LaterFilter>(), std::make_shared<MarkFilter>("M", &log)});
  // The completion runs on the queue's thread, so every write to outcome is made under m and
  // signalled through cv.
  pipeline->filterReports(texts({"r"}), [&](Value list, bool completed, fnd::OptionalError) {
    std::lock_guard<std::mutex> guard(m);
    outcome.reports = list;
    outcome.completed = completed;
    outcome.calls++;
    completionThread = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // Waits up to 30 seconds. The predicate covers spurious wakeups and a notify that arrives before
  // the wait begins.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.calls == 1; }));
  // "rM" shows that MarkFilter ran after the late answer.
  EXPECT_EQ(outcome.reports, texts({"rM"}));
  // The completion ran off the test thread, so the pipeline went on from the thread that answered.
  EXPECT_NE(completionThread, std::this_thread::get_id());
}

}  // namespace
