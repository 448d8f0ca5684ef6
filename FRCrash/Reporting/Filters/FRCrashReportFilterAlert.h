// Asks the user before reports go on: a modal alert with a yes answer and an optional no answer,
// shown from the main thread. The first button lets the reports through unchanged; any other
// answer stops the chain (completed false, no error: a person's "don't send").
//
// How the alert reaches the user is a presenter. A program with a Qt application links the
// frcrash_appkit library, which shows alerts as message boxes. Without it, or without an
// application object, nobody could answer, so nothing may wait: the alert is answered at once as
// FRCrashAlertViewProcess::headlessAnswer says, and that is logged. A question nobody could answer
// stops the chain with an error, so that nothing is sent and, since nobody declined, nothing is
// deleted either.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"

// What one alert shows.
struct FRCrashAlertRequest {
  std::string title;
  std::string message;
  std::string yesAnswer;
  std::optional<std::string> noAnswer;
};

// Shows the alert on the main thread and returns the platform's response: 1000 for the first
// button (the yes answer), 1001 for the second.
using FRCrashAlertPresenter = std::function<long(const FRCrashAlertRequest&)>;

// One shown alert.
class FRCrashAlertViewProcess {
 public:
  static constexpr long kFirstButtonResponse = 1000;
  static constexpr long kSecondButtonResponse = 1001;
  // The answer to a question that nobody could see.
  static constexpr long kNobodyToAskResponse = -1;

  static std::shared_ptr<FRCrashAlertViewProcess> process();

  // Runs the alert (on the calling thread, which must be the main thread) and then calls
  // onCompletion with (reports, completed, none): completed exactly when the first button
  // answered it. A question nobody could answer gives (reports, false, an error saying so).
  void startWithTitle(std::string title, std::string message, std::string yesAnswer,
                      std::optional<std::string> noAnswer, fnd::Value reports,
                      FRCrashFilterCompletion onCompletion);

  const fnd::Value& reports() const { return reports_; }

  // The process-wide presenter; an empty one (the default) answers with headlessAnswer.
  static void setPresenter(FRCrashAlertPresenter presenter);
  static FRCrashAlertPresenter presenter();

  // The answer given where no one can see the alert. A question (an alert with a no answer) gets
  // kNobodyToAskResponse: the user never agreed to send anything, nor declined. A notice (only a
  // dismiss button) is dismissed: it offers no choice, so the chain goes on as if it had been
  // read.
  static long headlessAnswer(const FRCrashAlertRequest& request);

 private:
  fnd::Value reports_;
  FRCrashFilterCompletion onCompletion_;
};

class FRCrashReportFilterAlert : public FRCrashReportFilter {
 public:
  static constexpr const char* kClassName = "FRCrashReportFilterAlert";

  FRCrashReportFilterAlert(std::string title, std::string message, std::string yesAnswer,
                           std::optional<std::string> noAnswer);
  static std::shared_ptr<FRCrashReportFilterAlert> filterWithTitle(
      std::string title, std::string message, std::string yesAnswer,
      std::optional<std::string> noAnswer);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& message() const { return message_; }
  void setMessage(std::string message) { message_ = std::move(message); }
  const std::string& yesAnswer() const { return yesAnswer_; }
  void setYesAnswer(std::string answer) { yesAnswer_ = std::move(answer); }
  const std::optional<std::string>& noAnswer() const { return noAnswer_; }
  void setNoAnswer(std::optional<std::string> answer) { noAnswer_ = std::move(answer); }

  // Returns at once; the alert is shown from the main queue, and the completion is called there.
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 private:
  std::string title_;
  std::string message_;
  std::string yesAnswer_;
  std::optional<std::string> noAnswer_;
};
