// How the sinks that post reports deliver them: one POST request for all the reports, sent once
// the server's host is reachable, judged by the request sender. Shared by the Wren, Heron,
// standard and Laurel sinks.
//
// Only an answer of 200-299 from the address posted to completes with true (the reports may then
// be deleted). Any other status, an answer that came from another address (a redirect), a
// transport error, or a host whose reachability cannot be watched completes with false, so the
// reports stay stored for a later attempt.
#pragma once

#include <memory>
#include <string>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/URLRequest.h"
#include "platform/foundation/Value.h"

struct FRCrashReportPost {
  // The domain of the errors the delivery makes itself (the sink's class name).
  std::string sinkClassName;
  fnd::URLRequest request;
  // A PEM file of extra trusted CA certificates (a server with a certificate of its own); empty:
  // the system's store only.
  std::string additionalCABundlePath;
  bool waitUntilReachable = true;
};

// A POST request for url that ignores locally cached data, with a 15-second time-out.
fnd::URLRequest frcrash_reportPostRequest(const fnd::URL& url);

// Sends the post and calls onCompletion(reports, completed, error) once, on the main thread.
// HTTP failures carry the status as code and the answer's text as description. When it waits for
// reachability it returns the operation, which the caller keeps until the send has happened
// (dropping it cancels the send); otherwise none.
std::shared_ptr<FRReachableOperationFRCrash> frcrash_sendReportPost(
    FRCrashReportPost post, fnd::Value reports, FRCrashFilterCompletion onCompletion);
