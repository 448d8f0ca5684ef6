// Crash-time code: async-signal-safe, no allocation, no locks.
//
// The crash report writer: turns a completed crash context into one JSON report file, from inside
// the crashed process. Output goes through a buffered file writer with a 1024-byte stack buffer
// and the streaming JSON encoder; the writer table, thread contexts and the stack window all live
// on the stack. The configuration is changed only through FRCrashReportSettings.h.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"

#ifdef __cplusplus
extern "C" {
#endif

// The table of element-writing operations through which the report, and user code in the
// crash-notify callback, writes report JSON. Every operation takes the table itself first and a
// member name (ignored inside arrays, where NULL is allowed). Results are not reported: a failed
// write shows only as a truncated report.
//
// User code misusing the table from the crash-notify callback leaves a report that still reads
// back: NULL texts and file paths write null or nothing, an element without a name inside an
// object is left out together with everything added to it up to its end, appends and ends without
// a data element begun write nothing and an element begun meanwhile closes it, and the callback
// can neither end the containers around it nor leave its own open (they are closed after it).
typedef struct FRCrashReportWriter {
  void (*addBooleanElement)(const struct FRCrashReportWriter* writer, const char* name, bool value);
  void (*addFloatingPointElement)(const struct FRCrashReportWriter* writer, const char* name,
                                  double value);
  void (*addIntegerElement)(const struct FRCrashReportWriter* writer, const char* name,
                            int64_t value);
  // Written through the signed path: 2^63 and more come out negative (2^64 - 1 as -1).
  void (*addUIntegerElement)(const struct FRCrashReportWriter* writer, const char* name,
                             uint64_t value);
  // NULL writes null.
  void (*addStringElement)(const struct FRCrashReportWriter* writer, const char* name,
                           const char* value);
  // The whole file as one string.
  void (*addTextFileElement)(const struct FRCrashReportWriter* writer, const char* name,
                             const char* filePath);
  // The file as an array of strings, one per line (a line longer than 1023 bytes becomes
  // several consecutive strings).
  void (*addTextFileLinesElement)(const struct FRCrashReportWriter* writer, const char* name,
                                  const char* filePath);
  // The JSON text of a file as the value; closeLastContainer clear leaves its top-level
  // container open for more members.
  void (*addJSONFileElement)(const struct FRCrashReportWriter* writer, const char* name,
                             const char* filePath, bool closeLastContainer);
  // Bytes as a string of upper-case hexadecimal pairs.
  void (*addDataElement)(const struct FRCrashReportWriter* writer, const char* name,
                         const char* value, int length);
  void (*beginDataElement)(const struct FRCrashReportWriter* writer, const char* name);
  void (*appendDataElement)(const struct FRCrashReportWriter* writer, const char* value,
                            int length);
  void (*endDataElement)(const struct FRCrashReportWriter* writer);
  // 16 bytes as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case); NULL writes null.
  void (*addUUIDElement)(const struct FRCrashReportWriter* writer, const char* name,
                         const unsigned char* value);
  // A JSON text as the value. Text that does not re-encode is written instead as an object with
  // "error" and "json_data" (the text as a string), left open like the text's own container
  // would have been when closeLastContainer is clear.
  void (*addJSONElement)(const struct FRCrashReportWriter* writer, const char* name,
                         const char* jsonElement, bool closeLastContainer);
  void (*beginObject)(const struct FRCrashReportWriter* writer, const char* name);
  void (*beginArray)(const struct FRCrashReportWriter* writer, const char* name);
  void (*endContainer)(const struct FRCrashReportWriter* writer);
  // The FRJSONEncodeContext that every operation writes to.
  void* context;
} FRCrashReportWriter;

typedef void (*FRReportWriteCallback)(const FRCrashReportWriter* writer);

// Writes a standard report for the context to reportPath (which must not exist yet).
void frcrashreport_writeStandardReport(const FRCrash_MonitorContext* monitorContext,
                                       const char* reportPath);

// Writes a recrash report to reportPath, embedding the partial report that was being written
// there when the handler crashed (with all its open containers closed). With nothing at the path
// (the handler crashed before it began a report) there is nothing to embed: the recrash report
// then has no "recrash_report".
void frcrashreport_writeRecrashReport(const FRCrash_MonitorContext* monitorContext,
                                      const char* reportPath);

// The writer's configuration as the crash path reads it. Published by the setters of
// FRCrashReportSettings.h with single atomic stores; the crash path only loads.
typedef struct {
  const char* userInfoJSON;
  // Reports reading userInfoJSON at this moment. A report counts itself in before it loads the
  // pointer and out when it is done with the text; a setter that has just replaced the text frees
  // the old one only while this is 0. All accesses sequentially consistent.
  int userInfoReaders;
  bool introspectMemory;
  // Class names whose objects memory introspection describes by class only, NULL-terminated (or
  // NULL: none). Read like userInfoJSON: a report counts itself in doNotIntrospectClassesReaders
  // before it loads the pointer and out when it is done with the list; a setter that has just
  // replaced the list frees the old one only while the count is 0.
  const char* const* doNotIntrospectClasses;
  int doNotIntrospectClassesReaders;
  FRReportWriteCallback userSectionWriteCallback;
} FRCrashReportConfiguration;

FRCrashReportConfiguration* frcrashreport_configuration(void);

#ifdef __cplusplus
}
#endif
