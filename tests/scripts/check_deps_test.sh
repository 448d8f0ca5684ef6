#!/usr/bin/env bash
# The package check against a real build: with uuid-dev and openssl taken off a copy of the
# install list, it fails and names both, uuid-dev through a header the build read and openssl
# through the exec recorder's log of a program run; with the real list it passes.
#
#   check_deps_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-deps-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cc -shared -fPIC -O2 -o "$scratch/recorder.so" "$src/scripts/exec-recorder.c" -ldl ||
  fail "the exec recorder does not build"
QUAVE_EXEC_LOG="$scratch/exec.log" LD_PRELOAD="$scratch/recorder.so" \
  sh -c 'openssl version >/dev/null; exec cat /dev/null' || fail "the recorded commands failed"
grep -qx /usr/bin/openssl "$scratch/exec.log" || fail "openssl missing from the log"
grep -qx /usr/bin/cat "$scratch/exec.log" || fail "cat missing from the log"

"$src/scripts/check-deps" "$build" --exec-log "$scratch/exec.log" >"$scratch/ok.txt" 2>&1 ||
  fail "the real list fails: $(cat "$scratch/ok.txt")"

sed 's/\(^\| \)uuid-dev\( \|$\)/ /; s/\(^\| \)openssl\( \|$\)/ /' "$src/scripts/packages.txt" \
  >"$scratch/packages.txt"
if "$src/scripts/check-deps" "$build" --exec-log "$scratch/exec.log" \
  --packages "$scratch/packages.txt" >"$scratch/out.txt" 2>&1; then
  fail "passed without uuid-dev and openssl: $(cat "$scratch/out.txt")"
fi
cat "$scratch/out.txt"
grep -q "package uuid-dev is not installed by scripts/install-deps: /usr/include/uuid/uuid.h" \
  "$scratch/out.txt" || fail "uuid-dev not named"
grep -q "package openssl is not installed by scripts/install-deps: /usr/bin/openssl" \
  "$scratch/out.txt" || fail "openssl not named"
echo PASS
