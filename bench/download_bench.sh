#!/usr/bin/env bash
# Download speed and memory of our URL session against the curl command-line tool, over loopback
# HTTPS from the same local server in the same run.
#
#   bench/download_bench.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
#
# BUILD_DIR holds tools/url_download (default: build). Prints MB/s of each (best and median of
# ROUNDS, alternating so that both see the same machine load), their ratios, the CPU time of each
# process (the whole run, start and TLS set-up included; on a loaded machine it varies much less than
# the speeds), and the peak resident memory of our process during the download (VmHWM, and
# /usr/bin/time's maximum resident set size).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-200}
rounds=${3:-3}
driver=$build/tools/url_download
[ -x "$driver" ] || { echo "missing $driver: build the url_download target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tools/make_test_cert.sh" "$work/certs"
mkdir -p "$work/www"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/www/Quave.pkg"
python3 "$root/tools/https_server.py" --dir "$work/www" --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --port-file "$work/port" >/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$work/port")/Quave.pkg"
bytes=$(stat -c %s "$work/www/Quave.pkg")

echo "conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
best_ours=0 best_curl=0 rss_kb=0 time_kb=0 all_ours="" all_curl="" all_cpu="" all_ccpu="" all_ratio=""
for r in $(seq "$rounds"); do
  out=$(/usr/bin/time -f "maxrss_kb %M cpu %U %S" "$driver" --ca "$work/certs/ca.pem" "$url" \
    "$work/ours.bin" 2>&1)
  mbs=$(sed -n 's/.*MB\/s \([0-9.]*\).*/\1/p' <<<"$out")
  hwm=$(sed -n 's/.*peak_rss_kb \([0-9]*\).*/\1/p' <<<"$out")
  tkb=$(sed -n 's/^maxrss_kb \([0-9]*\).*/\1/p' <<<"$out")
  cpu=$(awk '/^maxrss_kb/ { printf "%.2f", $4 + $5 }' <<<"$out")
  cmp -s "$work/ours.bin" "$work/www/Quave.pkg" || { echo "our download differs" >&2; exit 1; }
  rm -f "$work/ours.bin"

  secs=$(/usr/bin/time -f '%U %S' -o "$work/curl.time" \
    curl -sS --cacert "$work/certs/ca.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")
  ccpu=$(awk '{ printf "%.2f", $1 + $2 }' "$work/curl.time")
  cmp -s "$work/curl.bin" "$work/www/Quave.pkg" || { echo "curl's download differs" >&2; exit 1; }
  rm -f "$work/curl.bin"
  cmbs=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')

  all_ours="$all_ours $mbs" all_curl="$all_curl $cmbs" all_cpu="$all_cpu $cpu" all_ccpu="$all_ccpu $ccpu"
  all_ratio="$all_ratio $(awk -v a="$mbs" -v b="$cmbs" 'BEGIN { printf "%.2f", a / b }')"
  printf 'round %d: ours %s MB/s, %s s CPU (peak RSS %s kB); curl %s MB/s, %s s CPU\n' "$r" "$mbs" \
    "$cpu" "$hwm" "$cmbs" "$ccpu"
  best_ours=$(awk -v a="$best_ours" -v b="$mbs" 'BEGIN { print (b > a ? b : a) }')
  best_curl=$(awk -v a="$best_curl" -v b="$cmbs" 'BEGIN { print (b > a ? b : a) }')
  rss_kb=$(( hwm > rss_kb ? hwm : rss_kb ))
  time_kb=$(( tkb > time_kb ? tkb : time_kb ))
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
med_ours=$(median "$all_ours")
med_curl=$(median "$all_curl")
ratio=$(awk -v a="$best_ours" -v b="$best_curl" 'BEGIN { printf "%.2f", a / b }')
med_ratio=$(awk -v a="$med_ours" -v b="$med_curl" 'BEGIN { printf "%.2f", a / b }')
echo "package: ${size_mb} MB over loopback HTTPS, best of $rounds"
echo "URLSession download task: best $best_ours MB/s, median $med_ours MB/s"
echo "curl command line:        best $best_curl MB/s, median $med_curl MB/s"
echo "ratio (ours / curl):      best $ratio, median $med_ratio (goal >= 0.9)"
echo "ratio of each round:      median $(median "$all_ratio")"
echo "CPU seconds, medians:     ours $(median "$all_cpu"), curl $(median "$all_ccpu")"
echo "peak resident memory:     $((rss_kb / 1024)) MB VmHWM, $((time_kb / 1024)) MB /usr/bin/time (goal < 80 MB)"
echo "conditions: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
