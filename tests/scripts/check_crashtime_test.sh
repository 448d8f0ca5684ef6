#!/usr/bin/env bash
# The crash-time symbol check on small archives of its own: an object whose exemptions match its
# calls passes; a call no list allows fails with the object and the call named; an exemption that
# its object no longer needs fails too, so that the list cannot outlive the code it excuses.
#
#   check_crashtime_test.sh SOURCE_DIR
set -uo pipefail
src=$1
check="$src/scripts/check-crashtime"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-crashtime-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# archive name | object name | C body | expected ("ok", or a line the check must print)
cases=(
  'safe|Plain.cpp.o|void f(char* d, const char* s) { strcpy(d, s); }|ok'
  'unsafe|Plain.cpp.o|void* f(void) { return malloc(8); }|crash-time rule broken: Plain.cpp.o (in libunsafe.a) calls malloc'
  'exempt|QueueLabels.cpp.o|extern int __cxa_thread_atexit(void (*)(void*), void*, void*); extern char __dso_handle; void g(void*); int f(void) { return __cxa_thread_atexit(g, 0, &__dso_handle); } void g(void* p) { (void)p; }|ok'
  'stale|InterposeSetup.cpp.o|void* f(void) { return malloc(8); }|crash-time exemption no longer needed: InterposeSetup.cpp.o does not call dlsym'
)

for case in "${cases[@]}"; do
  IFS='|' read -r name object body expected <<<"$case"
  mkdir -p "$scratch/$name"
  printf '#include <stdlib.h>\n#include <string.h>\n%s\n' "$body" >"$scratch/$name/unit.c"
  cc -c -O1 -o "$scratch/$name/$object" "$scratch/$name/unit.c" || { fail "$name: compile"; continue; }
  (cd "$scratch/$name" && ar rcs "lib$name.a" "$object")
  out=$(python3 "$check" --source-root "$scratch" --archive "$scratch/$name/lib$name.a" 2>&1)
  status=$?
  if [[ $expected == ok ]]; then
    [[ $status -eq 0 ]] || fail "$name: expected a pass, got: $out"
  else
    [[ $status -ne 0 ]] || fail "$name: expected a failure, got a pass"
    grep -qF -- "$expected" <<<"$out" || fail "$name: expected '$expected' in: $out"
  fi
done

[[ $failures -eq 0 ]] && echo "check-crashtime: all cases as expected"
exit $((failures > 0))
