// An NSException that nothing catches, in a child process: the runtime's terminate handler hands
// it to the uncaught-exception handler and the process aborts; other exceptions pass it by.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"
#include "tests/support/ChildProcess.h"

namespace {

// The test framework catches what a test body throws: the child's exception leaves a function that
// may not throw (terminate, with the exception current) or a thread of its own instead.
void uncaught(void (*body)()) noexcept {
  body();
}

void printingHandler(id exception) {
  printf("handler: %s: %s\n", objrt_string_UTF8(objrt_exception_name(exception)).c_str(),
         objrt_string_UTF8(objrt_exception_reason(exception)).c_str());
  fflush(stdout);
}

TEST(ObjRTUncaughtException, ReachesTheHandlerWithTheExceptionThenAborts) {
  for (bool onWorker : {false, true}) {
    SCOPED_TRACE(onWorker ? "worker thread" : "main thread");
    testsupport::ChildOutcome o = testsupport::runInChild([onWorker] {
      NSSetUncaughtExceptionHandler(&printingHandler);
      if (onWorker) {
        std::thread([] { objrt_raise("WorkerException", "from a worker"); }).join();
      } else {
        uncaught([] { objrt_raise("MainException", "from main"); });
      }
    });
    EXPECT_EQ(o.termSignal, SIGABRT) << o.output;
    const char* expected = onWorker ? "handler: WorkerException: from a worker\n"
                                    : "handler: MainException: from main\n";
    EXPECT_NE(o.output.find(expected), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("*** Terminating app due to uncaught exception"), std::string::npos);
  }
}

TEST(ObjRTUncaughtException, WithoutAHandlerOrForAnotherExceptionTheProcessAbortsAsBefore) {
  testsupport::ChildOutcome noHandler = testsupport::runInChild([] {
    NSSetUncaughtExceptionHandler(nullptr);
    uncaught([] { objrt_raise("Unhandled", "no handler"); });
  });
  EXPECT_EQ(noHandler.termSignal, SIGABRT);
  EXPECT_NE(noHandler.output.find("reason: 'no handler'"), std::string::npos) << noHandler.output;

  testsupport::ChildOutcome cpp = testsupport::runInChild([] {
    NSSetUncaughtExceptionHandler(&printingHandler);
    std::thread([] { throw std::runtime_error("a C++ exception"); }).join();
  });
  EXPECT_EQ(cpp.termSignal, SIGABRT);
  EXPECT_EQ(cpp.output.find("handler:"), std::string::npos) << cpp.output;
  EXPECT_NE(cpp.output.find("terminate called after throwing an instance of 'std::runtime_error'"),
            std::string::npos)
      << cpp.output;
}

}  // namespace
