// Built with -O2 -g, no sibling calls and no identical-code folding (see CMakeLists.txt), so that
// every call below stays a call and every function keeps its own code.
#include "SymbolicatorFixture.h"

namespace {

// noinline keeps this a real call, so __builtin_return_address(0) is an address inside whichever
// fixture function called it, just after that call instruction.
__attribute__((noinline)) const void* returnAddress() {
  const void* address = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return address;
}

}  // namespace

extern "C" {

__attribute__((noinline, visibility("default"))) SymbolicatorFixtureFrame exportedNeighbour(int n) {
  // n is zero when reached through the entry points below, so line is exactly the line of the
  // returnAddress() call whose return address is reported.
  return {reinterpret_cast<const void*>(&exportedNeighbour), returnAddress(), __LINE__ + n};
}

static __attribute__((noinline)) SymbolicatorFixtureFrame staticLeaf(int n) {
  return {reinterpret_cast<const void*>(&staticLeaf), returnAddress(), __LINE__ + n};
}

__attribute__((noinline, visibility("hidden"))) SymbolicatorFixtureFrame hiddenLeaf(int n) {
  return {reinterpret_cast<const void*>(&hiddenLeaf), returnAddress(), __LINE__ + n};
}

}  // extern "C"

namespace fixture {

static __attribute__((noinline)) SymbolicatorFixtureFrame leaf(int n) {
  return {reinterpret_cast<const void*>(&leaf), returnAddress(), __LINE__ + n};
}

// A function template: its mangled name carries its return type.
template <typename T>
__attribute__((noinline)) SymbolicatorFixtureFrame relay(T n) {
  return {reinterpret_cast<const void*>(&relay<T>), returnAddress(), __LINE__ + int(n)};
}

}  // namespace fixture

// always_inline places this body inside its caller, so the return address it obtains lies in
// outerOfInlined's code while the call line recorded here, the following one, belongs to the
// inlined helper.
static inline __attribute__((always_inline)) const void* inlinedHelper(int* line) {
  *line = __LINE__ + 1;
  return returnAddress();
}

extern "C" __attribute__((noinline)) SymbolicatorFixtureInlined outerOfInlined(int n) {
  SymbolicatorFixtureInlined result{};
  result.outer.function = reinterpret_cast<const void*>(&outerOfInlined);
  // The next line holds the inlined call; n is added only after both line fields are set, so it
  // cannot shift the recorded lines while it is zero.
  result.outer.line = __LINE__ + 1;
  result.outer.returnAddress = inlinedHelper(&result.innerLine);
  result.outer.line += n;
  return result;
}

// The argument keeps the compiler from evaluating the functions at build time.
static volatile int zero = 0;

SymbolicatorFixtureFrame symbolicator_fixture_exported(void) {
  return exportedNeighbour(zero);
}
SymbolicatorFixtureFrame symbolicator_fixture_static(void) {
  return staticLeaf(zero);
}
SymbolicatorFixtureFrame symbolicator_fixture_hidden(void) {
  return hiddenLeaf(zero);
}
SymbolicatorFixtureFrame symbolicator_fixture_cpp(void) {
  return fixture::leaf(zero);
}
SymbolicatorFixtureFrame symbolicator_fixture_template(void) {
  return fixture::relay<int>(zero);
}
SymbolicatorFixtureInlined symbolicator_fixture_inlined(void) {
  return outerOfInlined(zero);
}

__attribute__((noinline)) const void* symbolicator_fixture_plt_callee(void) {
  const void* address = __builtin_return_address(0);
  asm volatile("" ::: "memory");
  return address;
}

const void* symbolicator_fixture_plt_call(void) {
  const void* address = symbolicator_fixture_plt_callee();
  asm volatile("" ::: "memory");
  return address;
}

extern "C" {
// used keeps this static function emitted although nothing calls it by this name; both exported
// aliases below share its code, so each of them returns this same address.
static __attribute__((noinline, used)) const void* aliasedFunction(void) {
  return reinterpret_cast<const void*>(&aliasedFunction);
}
const void* symbolicator_fixture_alias_b(void) __attribute__((alias("aliasedFunction"), nothrow));
const void* symbolicator_fixture_alias_a(void) __attribute__((alias("aliasedFunction"), nothrow));
}
