// Asking the object runtime what the zombie monitor's hooks need. See
// FRCrashMonitor_ZombieSetup.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_ZombieSetup.h"

#include "platform/objrt/Runtime.h"

namespace {

// Reads the byte offset of the named instance variable through the runtime; -1 when the class
// declares none by that name, which the layout's fields take as missing.
int32_t ivarOffset(Class cls, const char* name) {
  Ivar ivar = class_getInstanceVariable(cls, name);
  return ivar != nullptr ? int32_t(ivar_getOffset(ivar)) : -1;
}

}  // namespace

extern "C" void frzombie_describeExceptionClass(FRZombieExceptionLayout* layout) {
  *layout = FRZombieExceptionLayout{0, -1, -1, false};
  // The layout was reset to no class and both offsets -1 first, so returning here leaves a layout
  // that says the runtime has no NSException.
  Class exception = objc_getClass("NSException");
  if (exception == nullptr) return;
  layout->exceptionClass = reinterpret_cast<uintptr_t>(exception);
  layout->nameOffset = ivarOffset(exception, "name");
  layout->reasonOffset = ivarOffset(exception, "reason");
  SEL dealloc = sel_registerName("dealloc");
  Class superclass = class_getSuperclass(exception);
  Method own = class_getInstanceMethod(exception, dealloc);
  // An inherited "dealloc" is found as the superclass's own method, so a different method here
  // means NSException overrides it; a root class with a "dealloc" counts as its own.
  layout->hasOwnDealloc = own != nullptr && (superclass == nullptr ||
                                             own != class_getInstanceMethod(superclass, dealloc));
}

extern "C" bool frzombie_replaceDealloc(const char* className, FRZombieDeallocIMP hook,
                                        FRZombieDeallocIMP* original) {
  Class cls = objc_getClass(className);
  if (cls == nullptr) return false;
  Method method = class_getInstanceMethod(cls, sel_registerName("dealloc"));
  if (method == nullptr) return false;
  // Stored before the swap so that a hook running as soon as it is installed already has an
  // implementation to call on.
  __atomic_store_n(original, reinterpret_cast<FRZombieDeallocIMP>(method_getImplementation(method)),
                   __ATOMIC_RELEASE);
  IMP replaced = method_setImplementation(method, reinterpret_cast<IMP>(hook));
  // Someone replaced it in between: the hook calls on to whatever it displaced.
  __atomic_store_n(original, reinterpret_cast<FRZombieDeallocIMP>(replaced), __ATOMIC_RELEASE);
  return true;
}
