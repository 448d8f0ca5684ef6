/*
 * Implements the alert filter. filterReports hops to the main queue and makes an
 * FRCrashAlertViewProcess, which takes the process-wide presenter (or headlessAnswer when none is
 * set) and maps its response to the completion's completed flag and error. The presenter lives in
 * a mutex-guarded, function-local slot, so a setPresenter call from another unit's static
 * initialiser and presenter() calls from any thread see one value. Each process is kept alive by a
 * shared holder captured in its own completion, and that holder is cleared by a later main-queue
 * task.
 */
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAlert.h"

#include <mutex>

#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "platform/foundation/Dispatch.h"

namespace {

// Function-local, so that a presenter registered from another unit's start-up code finds it
// constructed.
struct PresenterSlot {
  // Guards reads and writes of the presenter.
  std::mutex lock;
  FRCrashAlertPresenter presenter;
};

PresenterSlot& presenterSlot() {
  // Built on first use, and C++ makes that construction happen once even when several threads race
  // to it.
  static PresenterSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<FRCrashAlertViewProcess> FRCrashAlertViewProcess::process() {
  return std::make_shared<FRCrashAlertViewProcess>();
}

void FRCrashAlertViewProcess::setPresenter(FRCrashAlertPresenter presenter) {
  PresenterSlot& slot = presenterSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.presenter = std::move(presenter);
}

FRCrashAlertPresenter FRCrashAlertViewProcess::presenter() {
  PresenterSlot& slot = presenterSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  // Returns a copy, so the caller runs the presenter without the lock held; a modal box then never
  // blocks setPresenter.
  return slot.presenter;
}

long FRCrashAlertViewProcess::headlessAnswer(const FRCrashAlertRequest& request) {
  // A question gets -1, which stops the chain with an error. A notice gets 1000, so the chain goes
  // on.
  if (request.noAnswer) {
    FRLOGOBJ_INFO("No one can see the alert \"%@\": nothing is sent", request.title);
    return kNobodyToAskResponse;
  }
  FRLOGOBJ_INFO("No one can see the alert \"%@\": answered \"%@\"", request.title,
                request.yesAnswer);
  return kFirstButtonResponse;
}

void FRCrashAlertViewProcess::startWithTitle(std::string title, std::string message,
                                             std::string yesAnswer,
                                             std::optional<std::string> noAnswer,
                                             fnd::Value reports,
                                             FRCrashFilterCompletion onCompletion) {
  // Stored on the process so that reports() and the completion stay alive for as long as the
  // process does.
  reports_ = std::move(reports);
  onCompletion_ = std::move(onCompletion);
  FRCrashAlertRequest request{std::move(title), std::move(message), std::move(yesAnswer),
                              std::move(noAnswer)};
  FRCrashAlertPresenter show = presenter();
  long response = show ? show(request) : headlessAnswer(request);
  fnd::OptionalError error;
  // Only -1 carries an error. 1000 gives completed true; 1001, the no answer, gives completed
  // false with no error.
  if (response == kNobodyToAskResponse) {
    error = fnd::Error::withDescription(
        FRCrashReportFilterAlert::kClassName, 0,
        "Nobody could be asked \"" + request.title + "\": the reports were not sent.");
  }
  // The reports are passed on unchanged whatever the answer.
  frcrash_callCompletion(onCompletion_, reports_, response == kFirstButtonResponse,
                         std::move(error));
}

FRCrashReportFilterAlert::FRCrashReportFilterAlert(std::string title, std::string message,
                                                   std::string yesAnswer,
                                                   std::optional<std::string> noAnswer)
    : title_(std::move(title)),
      message_(std::move(message)),
      yesAnswer_(std::move(yesAnswer)),
      noAnswer_(std::move(noAnswer)) {}

std::shared_ptr<FRCrashReportFilterAlert> FRCrashReportFilterAlert::filterWithTitle(
    std::string title, std::string message, std::string yesAnswer,
    std::optional<std::string> noAnswer) {
  return std::make_shared<FRCrashReportFilterAlert>(std::move(title), std::move(message),
                                                    std::move(yesAnswer), std::move(noAnswer));
}

void FRCrashReportFilterAlert::filterReports(fnd::Value reports,
                                             FRCrashFilterCompletion onCompletion) {
  // The settings are copied when filterReports is called, so setters called afterwards do not
  // change this alert.
  fnd::DispatchQueue::main().async([title = title_, message = message_, yes = yesAnswer_,
                                    no = noAnswer_, reports = std::move(reports),
                                    onCompletion = std::move(onCompletion)]() mutable {
    // The process keeps itself alive through its own completion until the alert is answered;
    // the cycle is broken from the main queue afterwards.
    auto keeper = std::make_shared<std::shared_ptr<FRCrashAlertViewProcess>>(
        FRCrashAlertViewProcess::process());
    // A local strong pointer, so that the process outlives the call even if its completion runs
    // inside it.
    std::shared_ptr<FRCrashAlertViewProcess> process = *keeper;
    process->startWithTitle(
        std::move(title), std::move(message), std::move(yes), std::move(no), std::move(reports),
        [keeper, onCompletion = std::move(onCompletion)](fnd::Value filteredReports, bool completed,
                                                         fnd::OptionalError error) {
          frcrash_callCompletion(onCompletion, std::move(filteredReports), completed,
                                 std::move(error));
          // The reset is queued rather than done inline: keeper owns the process, which stores
          // this very completion, so resetting here would destroy the process while the completion
          // is still running.
          fnd::DispatchQueue::main().async([keeper] { keeper->reset(); });
        });
  });
}
