// Crash-time code: async-signal-safe, no allocation, no locks.
#include "FRCrash/Installations/FRCrashInstallationCrashTime.h"

#include <stddef.h>

// The single installed handler data that the crash callback reads.
static FRCrashInstHandlerData* g_installedHandlerData = NULL;

void frcrashinst_setInstalledHandlerData(FRCrashInstHandlerData* data) {
  // The release store pairs with the acquire load below, so a reader sees everything written into
  // the data before it was published.
  __atomic_store_n(&g_installedHandlerData, data, __ATOMIC_RELEASE);
}

FRCrashInstHandlerData* frcrashinst_installedHandlerData(void) {
  return __atomic_load_n(&g_installedHandlerData, __ATOMIC_ACQUIRE);
}

void frcrashinst_setRecordKey(FRCrashInstFieldRecord* record, const char* key) {
  __atomic_store_n(&record->key, key, __ATOMIC_RELEASE);
}

void frcrashinst_setRecordValue(FRCrashInstFieldRecord* record, const char* value) {
  __atomic_store_n(&record->value, value, __ATOMIC_RELEASE);
}

void frcrashinst_setUserCrashCallback(FRCrashInstHandlerData* data,
                                      FRReportWriteCallback callback) {
  __atomic_store_n(&data->userCrashCallback, callback, __ATOMIC_RELEASE);
}

void frcrashinst_publishField(FRCrashInstHandlerData* data, int32_t index,
                              FRCrashInstFieldRecord* record, int32_t fieldsCount) {
  // An out-of-range index changes nothing, not even the count.
  if (index < 0 || index >= FRCRASHINST_MAX_FIELDS) return;
  __atomic_store_n(&data->fields[index], record, __ATOMIC_RELEASE);
  __atomic_store_n(&data->fieldsCount, fieldsCount, __ATOMIC_RELEASE);
}

void frcrashinst_crashCallback(const FRCrashReportWriter* writer) {
  FRCrashInstHandlerData* data = frcrashinst_installedHandlerData();
  if (data == NULL) return;
  int32_t count = __atomic_load_n(&data->fieldsCount, __ATOMIC_ACQUIRE);
  // The clamp keeps the loop inside the fields array whatever count holds.
  if (count > FRCRASHINST_MAX_FIELDS) count = FRCRASHINST_MAX_FIELDS;
  for (int32_t i = 0; i < count; i++) {
    FRCrashInstFieldRecord* record = __atomic_load_n(&data->fields[i], __ATOMIC_ACQUIRE);
    // A counted slot that is still NULL is skipped.
    if (record == NULL) continue;
    const char* key = __atomic_load_n(&record->key, __ATOMIC_ACQUIRE);
    const char* value = __atomic_load_n(&record->value, __ATOMIC_ACQUIRE);
    // Key and value are read separately, and a field with either one NULL is not written.
    if (key != NULL && value != NULL) {
      writer->addJSONElement(writer, key, value, true);
    }
  }
  FRReportWriteCallback callback = __atomic_load_n(&data->userCrashCallback, __ATOMIC_ACQUIRE);
  // The user callback runs after every field is written.
  if (callback != NULL) callback(writer);
}
