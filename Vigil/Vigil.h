// The Vigil client as the application sees it: installs crash reporting for a Vigil DSN, keeps
// breadcrumbs (short records of what the application did, one small JSON file each, the newest of
// which travel in the next crash report), records user information, tags and extra data for
// future crash reports, and sends the stored reports.
//
// Breadcrumb files live in <caches>/Breadcrumbs/<bundle name>/breadcrumbjsondata.<n>, numbered
// from 1 in every process, so the files of an earlier run are overwritten in turn. The bundle name
// is made a safe folder name as the crash folder's is (FRCrash::folderNameForBundleName).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "Vigil/FRCrashInstallationVigil.h"
#include "platform/foundation/Value.h"

class Vigil {
 public:
  using OptionalText = std::optional<std::string>;

  // Sets up crash reporting and sends the reports of earlier crashes. Once per process: later
  // calls, with any DSN, do nothing. Throws VigilInvalidArgumentException for an unusable DSN;
  // such a call builds and installs nothing and does not count as the one installation.
  // Reports whose send fails are kept for a later start; only reports the server has answered
  // (delivered, or refused for good with a 4xx) are deleted.
  static void installWithDsn(const OptionalText& dsn);
  // The same, answering instead of throwing, for a DSN that comes from outside the program (a
  // file, the environment, a user). True when crash reporting is installed, by this call or an
  // earlier one (the first installation stays, whatever DSN a later call gives), with *error
  // cleared. False with *error set (domain "Vigil") when the DSN is unusable, with the reason the
  // throwing form gives (nothing is built, and a later call may install), or when crash
  // reporting could not be set up (the log says why). error may be null.
  static bool installWithDsn(const OptionalText& dsn, fnd::OptionalError* error);

  static bool initializeBreadcrumbs();
  static bool ensureDirectoryExists(const std::string& path);

  // Writes one breadcrumb file. Refused (logged) before a successful installWithDsn.
  static void addBreadcrumbOfCategory(const OptionalText& category, const OptionalText& level,
                                      const OptionalText& message, const fnd::Value& data);
  static void logNavigationFrom(const OptionalText& from, const OptionalText& to,
                                const OptionalText& level);
  static void logUIEventOfType(const OptionalText& type, const OptionalText& target,
                               const OptionalText& level);
  static void logMessage(const OptionalText& message, const OptionalText& level);
  static void logDebug(const OptionalText& message);
  static void logInfo(const OptionalText& message);
  static void logWarning(const OptionalText& message);
  static void logError(const OptionalText& message);
  static void logFatal(const OptionalText& message);

  static void reportUserException(const fnd::Value& name, const fnd::Value& reason,
                                  const fnd::Value& platform, const fnd::Value& lineOfCode,
                                  const fnd::Value& stackTrace, bool terminateProgram);

  static void sendQueuedEvents();

  // Waits until every send of stored reports started so far (by installWithDsn, sendQueuedEvents
  // or reportUserException) has finished: its reports delivered, or refused, or kept for a later
  // start after a failure. True when none is left; false when timeoutSeconds passed first. A
  // command-line program calls it before it returns from main. On the main thread (or inside a
  // main-queue job) it runs the main queue's jobs while it waits; elsewhere the main queue's
  // stand-in or the program's own loop runs them (see platform/foundation/Dispatch.h).
  static bool waitForPendingSends(double timeoutSeconds);

  static void addCrashUserInfoWithKey(const std::string& key, const fnd::Value& value);
  // "vigil_user": a copy of extra with "id", "username" and "email" set from the values given;
  // an absent value leaves extra's member of that name as it is.
  static void setCrashUserID(const OptionalText& userID, const OptionalText& name,
                             const OptionalText& email, const fnd::Value& extra);
  static void setCrashTags(const fnd::Value& tags);
  static void setCrashExtra(const fnd::Value& extra);

  // ----- Additions for this platform and for programs that watch the client -----

  // A PEM file of extra CA certificates the sends trust (a local server with a certificate of
  // its own). Set before installWithDsn; empty: the system's store only.
  static void setAdditionalCABundlePath(std::string path);
  // Called after the log line of every send of stored reports, with the pipeline's answer.
  static void setSendObserver(FRCrashFilterCompletion observer);

  // The process-wide installation; none before installWithDsn.
  static std::shared_ptr<FRCrashInstallationVigil> installation();
  static fnd::Value userInfo();
};
