// Crash-time code: async-signal-safe, no allocation, no locks.
//
// What an installation prepares for the crash handler: its report fields as plain records of
// ready-made texts (the key, and the value already encoded as JSON), and the crash callback that
// writes them into the report's "user" section. Everything is built and published before a crash;
// the callback only reads.
#pragma once

#include <stdint.h>

#include "FRCrash/Recording/FRCrashReport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room in the field table of one installation.
#define FRCRASHINST_MAX_FIELDS 500

// One report field as the crash handler reads it. Each text is NULL until set; a field is
// written only when both are present. The record stays at one address for the field's life.
typedef struct {
  const char* key;
  // The value's JSON text.
  const char* value;
} FRCrashInstFieldRecord;

// One installation's crash-handler data: allocated zero-filled once, never moved.
typedef struct {
  // Called after the fields, with the same writer; NULL for none.
  FRReportWriteCallback userCrashCallback;
  // Entries of fields in use, in creation order.
  int32_t fieldsCount;
  FRCrashInstFieldRecord* fields[FRCRASHINST_MAX_FIELDS];
} FRCrashInstHandlerData;

// The crash-handler data that the crash callback reads (the installation installed last), or
// NULL. Published with one atomic store.
void frcrashinst_setInstalledHandlerData(FRCrashInstHandlerData* data);
FRCrashInstHandlerData* frcrashinst_installedHandlerData(void);

// Publishing into records and handler data: single atomic stores, so that a crash on another
// thread sees either the old or the new text, never a torn one.
void frcrashinst_setRecordKey(FRCrashInstFieldRecord* record, const char* key);
void frcrashinst_setRecordValue(FRCrashInstFieldRecord* record, const char* value);
void frcrashinst_setUserCrashCallback(FRCrashInstHandlerData* data, FRReportWriteCallback callback);
// Puts the record at index (0 <= index < FRCRASHINST_MAX_FIELDS) and then the count, in that
// order, so that a counted entry is always filled.
void frcrashinst_publishField(FRCrashInstHandlerData* data, int32_t index,
                              FRCrashInstFieldRecord* record, int32_t fieldsCount);

// The report writer's user-section callback: writes every field of the installed data whose key
// and value are both present (as a JSON element under the key), then calls the user callback.
void frcrashinst_crashCallback(const FRCrashReportWriter* writer);

#ifdef __cplusplus
}
#endif
