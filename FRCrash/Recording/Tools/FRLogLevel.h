// The crash library's log levels, from quiet to every line (see FRLogger.h). Declarations only:
// usable from C and from code that runs after a crash.
#pragma once

typedef enum FRLogLevel {
  FRLogLevelNone = 0,
  FRLogLevelError = 1,
  FRLogLevelWarn = 2,
  FRLogLevelInfo = 3,  // the default
} FRLogLevel;
