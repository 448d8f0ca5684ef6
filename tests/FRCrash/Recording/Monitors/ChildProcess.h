// The test child-process runner now lives in tests/support; this name stays for the tests that
// still include it from here.
#pragma once

#include "tests/support/ChildProcess.h"
