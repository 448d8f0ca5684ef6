#!/usr/bin/env python3
"""Time to send five stored crash reports (50 threads each, written by a real crashing child)
through gzip and a multipart post to the local HTTPS server, all five at once as a sink posts
them; median and p90 over many rounds, and the sending process's peak memory.

    bench/http_post_bench.py [BUILD_DIR] [ROUNDS]     (default: build, 50 rounds)

Needs the targets report_crash_helper and http_post_driver built in BUILD_DIR.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
helper = os.path.join(build, "tests", "FRCrash", "Recording", "ReportCrash", "report_crash_helper")
driver = os.path.join(build, "bench", "http_post_driver")

with tempfile.TemporaryDirectory() as scratch:
    reports = []
    for i in range(5):
        path = os.path.join(scratch, f"report-{i}.json")
        subprocess.run([helper, path, "bench50"], capture_output=True, timeout=60)
        if not os.path.exists(path):
            sys.exit(f"no report was written by {helper}")
        reports.append(path)

    certs = os.path.join(scratch, "certs")
    subprocess.run(["bash", os.path.join(root, "tools", "make_test_cert.sh"), certs], check=True)
    port_file = os.path.join(scratch, "port")
    www = os.path.join(scratch, "www")
    os.mkdir(www)
    server = subprocess.Popen(
        ["python3", os.path.join(root, "tools", "https_server.py"), "--dir", www, "--cert",
         os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
         "--port-file", port_file, "--exit-with-parent"], stdout=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while not os.path.exists(port_file) and time.time() < deadline:
            time.sleep(0.05)
        port = open(port_file).read().strip()
        out = subprocess.run([driver, os.path.join(certs, "ca.pem"),
                              f"https://127.0.0.1:{port}/api/store/", str(rounds)] + reports,
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit(out.stdout + out.stderr)
    finally:
        server.terminate()
        server.wait()

times = sorted(float(l.split()[1]) for l in out.stdout.splitlines() if l.startswith("round_ms"))
values = dict(l.split() for l in out.stdout.splitlines() if not l.startswith("round_ms"))
print(f"5 reports of 50 threads: {int(values['raw_bytes']) / 5 / 1024:.0f} KB each, "
      f"{int(values['sent_bytes']) / 5 / 1024:.0f} KB each as gzip in a multipart body")
print(f"gzip + multipart + post of all five ({len(times)} rounds): "
      f"median {statistics.median(times):.1f} ms, p90 {times[int(len(times) * 0.9)]:.1f} ms, "
      f"first round {float(out.stdout.split()[1]):.1f} ms")
print(f"peak resident memory of the sender: {int(values['peak_rss_kb']) / 1024:.1f} MB")
