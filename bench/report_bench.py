#!/usr/bin/env python3
"""Time from a fault to a complete crash report on disk, with 10 and 50 idle threads besides the
crashing one (median and p90 of many runs, each a fresh child), the size of the reports, and the
time to read five of them back as the facade does (fix-up, then the object decoder).

    bench/report_bench.py [BUILD_DIR] [RUNS]     (default: build, 200 runs)

Measure a Release build:
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target report_crash_helper
    bench/report_bench.py build-release
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
helper = os.path.join(build, "tests", "FRCrash", "Recording", "ReportCrash", "report_crash_helper")

with tempfile.TemporaryDirectory() as scratch:
    for threads in (10, 50):
        times, sizes, kept, failed = [], [], [], 0
        for run in range(runs):
            path = os.path.join(scratch, f"report-{threads}-{run}.json")
            out = subprocess.run([helper, path, f"bench{threads}"], capture_output=True,
                                 text=True, timeout=30).stdout
            m = re.search(r"reportNs=(\d+)", out)
            if m and os.path.exists(path):
                times.append(int(m.group(1)) / 1e6)
                sizes.append(os.path.getsize(path))
                if len(kept) < 5:
                    kept.append(path)
                else:
                    os.remove(path)
            else:
                failed += 1
        if len(times) < 2:
            print(f"threads={threads:2}: no timings ({failed} failed runs)")
            continue
        read = subprocess.run([helper, "--read", *kept], capture_output=True, text=True).stdout
        r = re.search(r"readNs=(\d+)", read)
        readText = f"{int(r.group(1)) / 1e6:.2f} ms" if r else "failed"
        print(f"threads={threads:2} runs={len(times):4}  fault->report on disk median "
              f"{statistics.median(times):.3f} ms (p90 {statistics.quantiles(times, n=10)[-1]:.3f})"
              f"  report size {statistics.median(sizes) / 1024:.1f} KiB  read back 5: {readText}"
              + (f"  failed={failed}" if failed else ""))
