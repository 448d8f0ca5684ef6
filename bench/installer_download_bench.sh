#!/usr/bin/env bash
# The installer itself downloading a large package over loopback HTTPS, against the curl command
# line tool on the same server in the same run, and the installer's peak resident memory while it
# downloads (the package streams to disk, so it should stay flat whatever the package's size).
# Also the CPU time each spends on the download: on a shared machine the speeds swing with the
# load, the CPU time much less, and it is what decides the speed on a loaded machine.
#
#   bench/installer_download_bench.sh [SIZE_MB] [ROUNDS]
#
# Builds a Release installer into build-bench/ whose compiled-in feed points at a local server,
# runs it with Qt's offscreen platform in a throw-away home, and times the download from the
# installer's own log ("Start download: ..." to "Downlaoded"). The package is random bytes, so the
# install step that follows fails; the installer is ended once the download is over.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-200}
rounds=${2:-3}
port=${BENCH_PORT:-28543}
work=$(mktemp -d "${TMPDIR:-/tmp}/installer-bench-XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tools/make_test_cert.sh" "$work/pki" >/dev/null
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUAVE_BUILD_TESTS=OFF -DQUAVE_BUILD_BENCH=OFF \
  -DQUAVE_FEED_URL="https://127.0.0.1:$port/watch/customer-trial/version.json" \
  -DQUAVE_EXTRA_CA_BUNDLE="$work/pki/ca.pem" >/dev/null
cmake --build "$root/build-bench" --target quave-installer pkg_installer >/dev/null
installer=$root/build-bench/installer/quave-installer

mkdir -p "$work/www/watch/customer-trial" "$work/www/pkg"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/www/pkg/Quave.pkg"
cat >"$work/www/watch/customer-trial/version.json" <<FEED
{"product": "Quave", "bundleId": "com.example.QuaveBench", "version": "2.1",
 "pkgUrl": "https://127.0.0.1:$port/pkg/Quave.pkg", "autoLaunch": false, "displayVersion": true}
FEED
python3 "$root/tools/https_server.py" --dir "$work/www" --port "$port" --cert "$work/pki/server.pem" \
  --key "$work/pki/server.key" --port-file "$work/port" >/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
bytes=$(stat -c %s "$work/www/pkg/Quave.pkg")
url="https://127.0.0.1:$port/pkg/Quave.pkg"

# Seconds since midnight of a console log line's time stamp ("YYYY-MM-DD hh:mm:ss.mmm ...").
stamp() { awk '{ split($2, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'; }

# Follows the installer (PID) through its download by its log (LOG), every 2 ms: prints its peak
# resident memory in kB and the CPU seconds it spent from "Start download" to "Downlaoded"; fails
# when the installer ends first.
follow() {
  python3 - "$1" "$2" <<'PY'
import os, sys, time
pid, log = int(sys.argv[1]), sys.argv[2]
tick = os.sysconf("SC_CLK_TCK")
seen, peak, start = "", 0, None
with open(log, errors="replace") as f:
    while True:
        seen = seen[-64:] + f.read()
        try:
            with open(f"/proc/{pid}/stat") as st:
                fields = st.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/status") as st:
                for line in st:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            sys.exit(1)
        cpu = (int(fields[11]) + int(fields[12])) / tick
        if start is None and "Start download" in seen:
            start = cpu
        if "Downlaoded" in seen:
            print(peak, "%.2f" % (cpu - (cpu if start is None else start)))
            sys.exit(0)
        if fields[0] == "Z":
            sys.exit(1)
        time.sleep(0.002)
PY
}

echo "conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
best_ours=0 best_curl=0 peak_kb=0 all_ours="" all_curl="" all_ratio="" all_cpu="" all_ccpu=""
for r in $(seq "$rounds"); do
  home=$work/home$r
  mkdir -p "$home/tmp"
  : >"$work/log$r"
  HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    TMPDIR=$home/tmp QT_QPA_PLATFORM=offscreen "$installer" 2>"$work/log$r" &
  pid=$!
  if ! read -r hwm cpu < <(follow "$pid" "$work/log$r"); then
    echo "the installer ended early:" >&2
    cat "$work/log$r" >&2
    exit 1
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  start=$(grep "Start download" "$work/log$r" | head -1 | stamp)
  end=$(grep "Downlaoded" "$work/log$r" | head -1 | stamp)
  mbs=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1e6 / (e - s) }')

  secs=$(/usr/bin/time -f '%U %S' -o "$work/curl.time" \
    curl -sS --cacert "$work/pki/ca.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")
  ccpu=$(awk '{ printf "%.2f", $1 + $2 }' "$work/curl.time")
  rm -f "$work/curl.bin"
  cmbs=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')
  printf 'round %d: installer %s MB/s, %s s CPU (peak RSS %d kB); curl %s MB/s, %s s CPU\n' \
    "$r" "$mbs" "$cpu" "$hwm" "$cmbs" "$ccpu"
  all_ours="$all_ours $mbs" all_curl="$all_curl $cmbs" all_cpu="$all_cpu $cpu" all_ccpu="$all_ccpu $ccpu"
  all_ratio="$all_ratio $(awk -v a="$mbs" -v b="$cmbs" 'BEGIN { printf "%.2f", a / b }')"
  best_ours=$(awk -v a="$best_ours" -v b="$mbs" 'BEGIN { print (b > a ? b : a) }')
  best_curl=$(awk -v a="$best_curl" -v b="$cmbs" 'BEGIN { print (b > a ? b : a) }')
  peak_kb=$(( hwm > peak_kb ? hwm : peak_kb ))
  rm -rf "$home"
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
med_ours=$(median "$all_ours")
med_curl=$(median "$all_curl")
echo "package: $size_mb MB over loopback HTTPS, $rounds rounds"
echo "installer: best $best_ours MB/s, median $med_ours MB/s"
echo "curl:      best $best_curl MB/s, median $med_curl MB/s"
awk -v a="$med_ours" -v b="$med_curl" 'BEGIN { printf "ratio (installer / curl, medians): %.2f (goal >= 0.9)\n", a / b }'
echo "ratio (installer / curl, median of the rounds' ratios): $(median "$all_ratio")"
echo "CPU seconds for the download, medians: installer $(median "$all_cpu"), curl $(median "$all_ccpu") (curl's include its start and TLS set-up)"
echo "installer peak resident memory during the download: $((peak_kb / 1024)) MB (goal < 80 MB)"
echo "conditions: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
