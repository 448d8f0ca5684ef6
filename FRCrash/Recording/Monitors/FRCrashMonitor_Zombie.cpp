// Crash-time code: see FRCrashMonitor_Zombie.h.
//
// The hooks run on every thread for every deallocation, the lookup and the contextual data inside
// a crash: none of them allocates, locks or asks the object runtime. They read the class of an
// object being freed straight from the runtime's structures (ObjRTLayout.h). Only enabling, which
// maps the table and replaces the "dealloc" implementations (FRCrashMonitor_ZombieSetup.cpp),
// does more, once.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"

#include <sys/mman.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_ZombieSetup.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRObjC.h"
#include "platform/objrt/ObjRTLayout.h"

namespace {

// A slot is written without a lock by whichever thread frees an object into it: first the address
// is cleared, then the name is stored, then the address (each store ordered after the one before).
// A reader that finds the address, then the name, then the same address again has a name that
// belongs to that address: a writer that got in between has cleared the address first. A thread
// stopped half-way through a write (as every other thread is during a crash) leaves either the
// old pair or an empty address, never the old address with a new name.
struct ZombieSlot {
  uintptr_t address;
  const char* className;
};
static_assert(sizeof(ZombieSlot) * FRZOMBIE_SLOT_COUNT == 524288);

struct LastException {
  uintptr_t address;
  // The last byte of each buffer is never written but by a terminator, so a reader racing a copy
  // still finds the end of the text.
  char name[FRZOMBIE_EXCEPTION_NAME_SIZE];
  char reason[FRZOMBIE_EXCEPTION_REASON_SIZE];
};

bool g_isEnabled = false;
ZombieSlot* g_table = nullptr;  // published once, before the hooks are in place
LastException g_lastException;
FRZombieExceptionLayout g_exception = {0, -1, -1, false};
// Whether the root hooks leave NSExceptions to the hook on NSException's own "dealloc".
bool g_exceptionHookInstalled = false;

FRZombieDeallocIMP g_originalNSObjectDealloc = nullptr;
FRZombieDeallocIMP g_originalNSProxyDealloc = nullptr;
FRZombieDeallocIMP g_originalNSExceptionDealloc = nullptr;

inline const objrt_class* classOf(const void* object) {
  uintptr_t isa = *static_cast<const uintptr_t*>(object);
  return reinterpret_cast<const objrt_class*>(
      (isa & OBJRT_ISA_NONPOINTER_BIT) != 0 ? (isa & OBJRT_ISA_CLASS_MASK) : isa);
}

inline const char* nameOf(const objrt_class* cls) {
  const objrt_class_rw* rw =
      reinterpret_cast<const objrt_class_rw*>(cls->dataBits & OBJRT_CLASS_DATA_MASK);
  return rw->ro->name;
}

inline void recordFreedObject(const void* object) {
  ZombieSlot* table = __atomic_load_n(&g_table, __ATOMIC_ACQUIRE);
  if (table == nullptr) return;
  uintptr_t address = reinterpret_cast<uintptr_t>(object);
  ZombieSlot* slot = &table[(address >> 7) & FRZOMBIE_HASH_MASK];
  __atomic_store_n(&slot->address, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&slot->className, nameOf(classOf(object)), __ATOMIC_RELEASE);
  __atomic_store_n(&slot->address, address, __ATOMIC_RELEASE);
}

// Copies the string an instance variable of a live exception holds; a missing variable, or a value
// that is not a readable string, leaves the buffer as it was.
void copyStringIvar(const void* exception, int32_t offset, char* buffer, int bufferSize) {
  if (offset < 0) return;
  const void* value =
      *reinterpret_cast<const void* const*>(static_cast<const char*>(exception) + offset);
  if (value == nullptr || frobjc_objectClassType(value) != FRObjCClassTypeString ||
      !frobjc_isValidObject(value)) {
    return;
  }
  frobjc_copyStringContents(value, buffer, bufferSize);
}

void recordFreedException(const void* exception) {
  __atomic_store_n(&g_lastException.address, reinterpret_cast<uintptr_t>(exception),
                   __ATOMIC_RELEASE);
  copyStringIvar(exception, g_exception.nameOffset, g_lastException.name,
                 int(sizeof(g_lastException.name)));
  copyStringIvar(exception, g_exception.reasonOffset, g_lastException.reason,
                 int(sizeof(g_lastException.reason)));
}

// Only when NSException has no "dealloc" of its own (its texts are then still alive here).
void recordIfException(const void* object) {
  uintptr_t exceptionClass = g_exception.exceptionClass;
  if (exceptionClass == 0 || __atomic_load_n(&g_exceptionHookInstalled, __ATOMIC_ACQUIRE)) {
    return;
  }
  for (const objrt_class* cls = classOf(object); cls != nullptr; cls = cls->superclass) {
    if (reinterpret_cast<uintptr_t>(cls) == exceptionClass) {
      recordFreedException(object);
      return;
    }
  }
}

void handleNSObjectDealloc(void* object, const void* selector) {
  recordFreedObject(object);
  recordIfException(object);
  __atomic_load_n(&g_originalNSObjectDealloc, __ATOMIC_ACQUIRE)(object, selector);
}

void handleNSProxyDealloc(void* object, const void* selector) {
  recordFreedObject(object);
  recordIfException(object);
  __atomic_load_n(&g_originalNSProxyDealloc, __ATOMIC_ACQUIRE)(object, selector);
}

// NSException's own "dealloc" releases its name and reason before passing on to the root's, so
// they are copied here, while they are still alive; the root's hook then records the object.
void handleNSExceptionDealloc(void* object, const void* selector) {
  recordFreedException(object);
  __atomic_load_n(&g_originalNSExceptionDealloc, __ATOMIC_ACQUIRE)(object, selector);
}

void install() {
  const size_t tableSize = sizeof(ZombieSlot) * FRZOMBIE_SLOT_COUNT;
  void* table =
      mmap(nullptr, tableSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) {
    FRLOG_ERROR("Error: Could not allocate %u bytes of memory. FRZombie NOT installed!",
                (unsigned)tableSize);
    return;
  }
  __atomic_store_n(&g_table, static_cast<ZombieSlot*>(table), __ATOMIC_RELEASE);

  frzombie_describeExceptionClass(&g_exception);
  g_lastException.address = 0;
  g_lastException.name[0] = '\0';
  g_lastException.reason[0] = '\0';
  if (g_exception.hasOwnDealloc && frzombie_replaceDealloc("NSException", &handleNSExceptionDealloc,
                                                           &g_originalNSExceptionDealloc)) {
    __atomic_store_n(&g_exceptionHookInstalled, true, __ATOMIC_RELEASE);
  }
  frzombie_replaceDealloc("NSObject", &handleNSObjectDealloc, &g_originalNSObjectDealloc);
  frzombie_replaceDealloc("NSProxy", &handleNSProxyDealloc, &g_originalNSProxyDealloc);
}

void setEnabled(bool isEnabled) {
  // Once installed the hooks stay: a request to disable is ignored.
  if (!isEnabled) return;
  bool wasEnabled = false;
  if (__atomic_compare_exchange_n(&g_isEnabled, &wasEnabled, true, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    install();
  }
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

void addContextualInfo(FRCrash_MonitorContext* context) {
  if (!isEnabled()) return;
  context->ZombieException.address = __atomic_load_n(&g_lastException.address, __ATOMIC_ACQUIRE);
  context->ZombieException.name = g_lastException.name;
  context->ZombieException.reason = g_lastException.reason;
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, &addContextualInfo};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_zombie_getAPI(void) {
  return &g_api;
}

const char* frzombie_className(uintptr_t address) {
  if (address == 0) return nullptr;
  ZombieSlot* table = __atomic_load_n(&g_table, __ATOMIC_ACQUIRE);
  if (table == nullptr) return nullptr;
  ZombieSlot* slot = &table[(address >> 7) & FRZOMBIE_HASH_MASK];
  if (__atomic_load_n(&slot->address, __ATOMIC_ACQUIRE) != address) return nullptr;
  const char* className = __atomic_load_n(&slot->className, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&slot->address, __ATOMIC_ACQUIRE) != address) return nullptr;
  return className;
}

}  // extern "C"
