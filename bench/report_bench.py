#!/usr/bin/env python3
"""Time from a fault to a complete crash report on disk, with 10 and 50 idle threads besides the
crashing one, and at 50 threads once more with memory introspection on (the notable addresses of
the crashed thread's registers and stack words) (median and p90 of many runs, each a fresh child), the size of the reports, and the
time to read five of them back as the facade does (fix-up, then the object decoder).

Side by side in the same runs, interleaved, backward-cpp's signal handler (Debian's
libbackward-cpp-dev, with libdw for names and lines) on the same program shape: it prints only the
crashed thread's trace. Both are timed from the fault to their output complete: the child prints
the monotonic clock at the fault, and the parent reads the same clock as the last byte of output
arrives (backward-cpp's trace on stderr; our line after the closed report). Ours is also timed
from the fault to the closed report as it measures itself.

    bench/report_bench.py [BUILD_DIR] [RUNS]     (default: build, 200 runs)

Measure a Release build:
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target report_crash_helper backward_crash_helper
    bench/report_bench.py build-release
"""
import os
import re
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
helper = os.path.join(build, "tests", "FRCrash", "Recording", "ReportCrash", "report_crash_helper")
backward = os.path.join(build, "bench", "backward_crash_helper")
if not os.path.exists(backward):
    print(f"({backward} not built: backward-cpp is left out)")
    backward = None


def run(command):
    """Output, and the milliseconds from the fault the child announces to the arrival of its last
    byte of output (None without an announcement). Read as it comes, so that the arrival time is
    when the child wrote it, give or take a wake-up of this process."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    chunks, last = [], None
    with selectors.DefaultSelector() as selector:
        selector.register(child.stdout, selectors.EVENT_READ)
        selector.register(child.stderr, selectors.EVENT_READ)
        open_streams = 2
        deadline = time.monotonic() + 60
        while open_streams and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                last = time.monotonic_ns()
                if key.fileobj is child.stdout:
                    chunks.append(data)
    child.kill()
    child.wait()
    out = b"".join(chunks).decode(errors="replace")
    m = re.search(r"faultNs=(\d+)", out)
    return out, (last - int(m.group(1))) / 1e6 if m and last else None


def summary(values):
    if len(values) < 2:
        return "no timings"
    return f"median {statistics.median(values):8.3f} ms  p90 {statistics.quantiles(values, n=10)[-1]:8.3f} ms"


with tempfile.TemporaryDirectory() as scratch:
    for threads, introspect in ((10, False), (50, False), (50, True)):
        mode = f"bench{threads}" + ("i" if introspect else "")
        label = f"threads={threads:2}" + (" introspection on" if introspect else "")
        report, ourExit, theirExit, sizes, kept, failed = [], [], [], [], [], 0
        for index in range(runs):
            path = os.path.join(scratch, f"report-{threads}-{index}.json")
            out, toExit = run([helper, path, mode])
            m = re.search(r"reportNs=(\d+)", out)
            if m and toExit is not None and os.path.exists(path):
                report.append(int(m.group(1)) / 1e6)
                ourExit.append(toExit)
                sizes.append(os.path.getsize(path))
                if len(kept) < 5:
                    kept.append(path)
                else:
                    os.remove(path)
            else:
                failed += 1
            if backward and not introspect:
                out, toExit = run([backward, str(threads)])
                if toExit is not None:
                    theirExit.append(toExit)
        if len(report) < 2:
            print(f"{label}: no timings ({failed} failed runs)")
            continue
        read = subprocess.run([helper, "--read", *kept], capture_output=True, text=True).stdout
        r = re.search(r"readNs=(\d+)", read)
        readText = f"{int(r.group(1)) / 1e6:.2f} ms" if r else "failed"
        print(f"{label} runs={len(report):4}  report size "
              f"{statistics.median(sizes) / 1024:.1f} KiB  read back 5: {readText}"
              + (f"  failed={failed}" if failed else ""))
        print(f"  ours, fault -> report on disk        {summary(report)}")
        print(f"  ours, fault -> output complete       {summary(ourExit)}")
        if len(theirExit) >= 2:
            print(f"  backward-cpp, fault -> output done   {summary(theirExit)}")
            print(f"  backward-cpp / ours (medians): {statistics.median(theirExit) / statistics.median(report):.0f}x "
                  f"to our report on disk, {statistics.median(theirExit) / statistics.median(ourExit):.0f}x "
                  f"output to output")
