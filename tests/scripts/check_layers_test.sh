#!/usr/bin/env bash
# The layer check on a small tree of its own: each case is one file with one include, and either
# passes or fails with the line that names the file and the reason. Then the whole tree at once,
# which must fail with exactly the failing cases' lines, and the real source tree, which must pass.
#
#   check_layers_test.sh SOURCE_DIR
set -uo pipefail
src=$1
check="$src/scripts/check-layers"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-layers-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A header of every layer and one of tests/, for the quoted includes to find.
for f in platform/foundation/Value.h FRCrash/Recording/FRCrash.h FRCrash/Reporting/FRGZip.h \
  Vigil/Vigil.h installer/VELConstants.h tests/support/Helper.h; do
  mkdir -p "$scratch/base/$(dirname "$f")"
  echo "#pragma once" >"$scratch/base/$f"
done

# file | include line | expected output ("ok", or the start of the violation after "file:1: ")
cases=(
  'FRCrash/Recording/Tools/A.cpp|#include "platform/foundation/Value.h"|ok'
  'FRCrash/Recording/B.cpp|#include "Vigil/Vigil.h"|FRCrash/Recording includes Vigil/Vigil.h from Vigil, a higher layer'
  'Vigil/C.cpp|#include "tests/support/Helper.h"|includes tests/support/Helper.h, which is outside the product'
  'FRCrash/Recording/D.cpp|#include <string.h>|ok'
  'FRCrash/Recording/E.cpp|#include <vector>|ok'
  'platform/appkit/F.cpp|#include <QWidget>|ok'
  'installer/G.cpp|#include <QtWidgets/QLabel>|ok'
  'FRCrash/Reporting/Filters/AppKit/H.cpp|#include <QApplication>|ok'
  'FRCrash/Reporting/I.cpp|#include <QMessageBox>|includes <QMessageBox> of Qt, which may be used only in platform/appkit/'
  'platform/foundation/J.cpp|#  include <QtCore>|includes <QtCore> of Qt'
  'platform/foundation/URLSessionEngine.cpp|#include <curl/curl.h>|ok'
  'platform/foundation/K.cpp|#include <curl/curl.h>|includes <curl/curl.h> of libcurl, which may be used only in platform/foundation/URL'
  'Vigil/L.cpp|#include <curl/easy.h>|includes <curl/easy.h> of libcurl'
  'FRCrash/Reporting/FRGZip.cpp|#include <zlib.h>|ok'
  'FRCrash/Reporting/M.cpp|#include "zlib.h"|includes <zlib.h> of zlib, which may be used only in FRCrash/Reporting/FRGZip.'
  'FRCrash/Recording/N.cpp|#include <uuid/uuid.h>|includes <uuid/uuid.h> of libuuid'
  'FRCrash/Recording/Monitors/FRCrashMonitor_SystemInit.cpp|#include <openssl/evp.h>|ok'
  'FRCrash/Recording/Monitors/FRCrashMonitor_System.cpp|#include <openssl/sha.h>|includes <openssl/sha.h> of OpenSSL'
  'FRCrash/Recording/Symbolication/O.cpp|#include <elfutils/libdwfl.h>|ok'
  'FRCrash/Recording/Tools/P.cpp|#include <gelf.h>|includes <gelf.h> of elfutils (libdw, libelf), which may be used only in FRCrash/Recording/Symbolication/'
  "installer/Q.cpp|#include <archive.h>|includes <archive.h> of libarchive, which no file of the product's layers may use"
  'FRCrash/Recording/Tools/R.cpp|#include <libunwind.h>|includes <libunwind.h> of libunwind'
  'Vigil/S.cpp|#include <gtest/gtest.h>|includes <gtest/gtest.h> of GoogleTest'
  'tests/T.cpp|#include <QWidget>|ok'
  'tools/U.cpp|#include <archive.h>|ok'
)

expected_all=()
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r file include expect <<<"$c"
  i=$((i + 1))
  tree="$scratch/case$i"
  cp -r "$scratch/base" "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$include" >"$tree/$file"
  out=$("$check" "$tree" 2>&1)
  rc=$?
  if [ "$expect" = ok ]; then
    [ $rc -eq 0 ] || fail "$file with '$include' should pass: $out"
  else
    expected_all+=("$file:1: $expect")
    [ $rc -ne 0 ] || fail "$file with '$include' should fail: $out"
    [ "$(grep -c ':1: ' <<<"$out")" -eq 1 ] || fail "$file: one violation expected: $out"
    grep -qF "$file:1: $expect" <<<"$out" || fail "$file: expected '$file:1: $expect', got: $out"
  fi
done

# All at once: every failing case is named, and nothing else.
all="$scratch/all"
cp -r "$scratch/base" "$all"
for c in "${cases[@]}"; do
  IFS='|' read -r file include expect <<<"$c"
  mkdir -p "$all/$(dirname "$file")"
  printf '%s\n' "$include" >"$all/$file"
done
out=$("$check" "$all" 2>&1) && fail "the whole tree should fail"
[ "$(grep -c ':1: ' <<<"$out")" -eq "${#expected_all[@]}" ] ||
  fail "expected ${#expected_all[@]} violations, got: $out"
for e in "${expected_all[@]}"; do
  grep -qF "$e" <<<"$out" || fail "missing from the whole tree's output: $e"
done

out=$("$check" "$src" 2>&1) || fail "the source tree fails: $out"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS: ${#cases[@]} cases"
