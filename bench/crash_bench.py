#!/usr/bin/env python3
"""Time from a fault to the monitors' event callback, and to the previous signal handler, with 10
and 50 idle threads, and with 50 threads of which 4 create and join threads in a loop ("churn") or
one blocks every signal ("blocked"): the median and 90th percentile of many runs, each run a fresh
crash_helper child process.

    bench/crash_bench.py [BUILD_DIR] [RUNS]     (default: build, 200 runs)

Measure a Release build of crash_helper:
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target crash_helper
    bench/crash_bench.py build-release
Runs whose output lacks a timing line (a child that did not reach the callback) are counted as
failures and printed, not silently dropped.
"""
import os
import re
import statistics
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
helper = os.path.join(build, "tests", "FRCrash", "Recording", "Monitors", "crash_helper")

cases = [("", 10), ("", 50), ("churn", 50), ("blocked", 50)]
for monitors in ("both", "signal"):
    for kind, threads in cases:
        callback, previous, failed = [], [], 0
        for _ in range(runs):
            out = subprocess.run([helper, monitors, f"bench{kind}{threads}"], capture_output=True,
                                 text=True, timeout=30).stdout
            m = re.search(r"callbackNs=(\d+)", out)
            p = re.search(r"previousNs=(\d+)", out)
            if m and p:
                callback.append(int(m.group(1)) / 1e6)
                previous.append(int(p.group(1)) / 1e6)
            else:
                failed += 1
        if len(callback) < 2:
            print(f"monitors={monitors:6} threads={threads:2} {kind:7}: no timings "
                  f"({failed} failed runs)")
            continue
        print(f"monitors={monitors:6} threads={threads:2} {kind:7} runs={len(callback):4}  "
              f"fault->callback median {statistics.median(callback):.3f} ms "
              f"(p90 {statistics.quantiles(callback, n=10)[-1]:.3f})  "
              f"fault->previous handler median {statistics.median(previous):.3f} ms "
              f"(p90 {statistics.quantiles(previous, n=10)[-1]:.3f})"
              + (f"  failed={failed}" if failed else ""))
