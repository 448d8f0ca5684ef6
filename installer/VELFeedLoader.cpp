#include "installer/VELFeedLoader.h"

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "installer/VELConstants.h"
#include "installer/VELErrors.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"

namespace vel {

namespace {

// Strict decoding: a damaged feed is rejected whole, never used in part.
constexpr int kDecodeOptions = FRJSONDecodeOptionNone;

// A feed is a few hundred bytes; nothing near this limit is a feed, and nothing beyond it is read.
constexpr int64_t kMaxFeedLength = 1 << 20;

fnd::Error feedError(const std::string& what) {
  return fnd::Error::withDescription(kVELInstallerErrorDomain, VELErrorFeedInvalid,
                                     "The version feed " + what);
}

}  // namespace

fnd::URLSessionConfiguration VELFeedLoader::sessionConfiguration() {
  auto config = fnd::URLSessionConfiguration::defaultSessionConfiguration();
  config.setRequestCachePolicy(fnd::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  config.setAdditionalCABundlePath(VELConstants::extraCABundlePath());
  config.setMaximumDataLength(kMaxFeedLength);
  return config;
}

void VELFeedLoader::loadFeedFromURL(const std::optional<fnd::URL>& url, Completion completion) {
  if (!url) return;
  auto session = fnd::URLSession::sessionWithConfiguration(sessionConfiguration());
  // The session must live until its one task has answered; the handler drops it afterwards on the
  // main queue (never on the session's own queue, which the session's teardown waits for).
  auto keepAlive = std::make_shared<std::shared_ptr<fnd::URLSession>>(session);
  auto task = session->dataTaskWithURL(
      *url, [keepAlive, completion](std::optional<fnd::Bytes> data, fnd::URLResponsePtr response,
                                    fnd::OptionalError error) {
        std::shared_ptr<VELFeedData> feed;
        if (error) {
          // The transport's sentence says why; the user also needs to know what was being done.
          error = withContext("The version feed could not be loaded.", *error);
        } else {
          if (response && response->isHTTP() &&
              (response->statusCode() < 200 || response->statusCode() > 299)) {
            error = fnd::Error::withDescription(
                kVELInstallerErrorDomain, VELErrorFeedHTTPStatus,
                fnd::format("The version feed could not be loaded: the server answered with HTTP "
                            "status %d.",
                            response->statusCode()));
          } else if (!data) {
            error = feedError("could not be loaded: the server sent no data.");
          } else {
            feed = feedDataFromData(*data, &error);
          }
        }
        std::shared_ptr<fnd::URLSession> session = std::move(*keepAlive);
        fnd::DispatchQueue::main().async([session, completion, feed, error]() mutable {
          session->finishTasksAndInvalidate();
          session.reset();
          completion(feed, feed ? fnd::OptionalError() : error);
        });
      });
  task->resume();
}

std::shared_ptr<VELFeedData> VELFeedLoader::feedDataFromData(const fnd::Bytes& data,
                                                             fnd::OptionalError* error) {
  auto fail = [&](const fnd::Error& e) -> std::shared_ptr<VELFeedData> {
    if (error) *error = e;
    return nullptr;
  };
  fnd::OptionalError decodeError;
  fnd::Value root = FRJSONCodec::decode(data, kDecodeOptions, &decodeError);
  if (root.isNone()) {
    return fail(feedError("is not valid JSON" +
                          (decodeError ? ": " + decodeError->localizedDescription() : "") + "."));
  }
  if (!root.isDictionary()) return fail(feedError("is not a JSON object."));

  static const char* const kStringKeys[] = {"product", "bundleId", "version", "pkgUrl"};
  static const char* const kRequiredKeys[] = {"product", "bundleId", "pkgUrl"};
  static const char* const kBoolKeys[] = {"autoLaunch", "displayVersion"};
  for (const char* key : kStringKeys) {
    if (root.contains(key) && !root.get(key).isString()) {
      return fail(
          feedError(fnd::format("has \"%s\" of the wrong type: a string is expected.", key)));
    }
  }
  for (const char* key : kBoolKeys) {
    if (!root.contains(key)) continue;
    fnd::Value v = root.get(key);
    bool ok = v.isBool() || (v.isInteger() && (v.integerValue() == 0 || v.integerValue() == 1));
    if (!ok) {
      return fail(feedError(
          fnd::format("has \"%s\" of the wrong type: true, false, 1 or 0 is expected.", key)));
    }
  }
  for (const char* key : kRequiredKeys) {
    if (!root.contains(key)) return fail(feedError(fnd::format("lacks the key \"%s\".", key)));
  }
  if (error) error->reset();
  return std::make_shared<VELFeedData>(root);
}

}  // namespace vel
