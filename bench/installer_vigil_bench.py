#!/usr/bin/env python3
"""The installer's crash reporting as a user meets it, measured.

    bench/installer_vigil_bench.py [BUILD_DIR] [--runs N]

Uses the test build of the installer (BUILD_DIR/tests/installer/installer_test_driver, which
takes its feed, DSN and extra CA from the environment), the local HTTPS server and the local
Vigil collector under tools/, in a throw-away home. Stored reports are made for real: a run
with a broken feed faults while its alert is up.

Measures, each as the median of N runs (default 5):
  - start to window, with no stored report and with five;
  - start until all five stored reports are at the collector and deleted here, and the
    installer's peak resident memory (VmHWM) by then;
and shows what the user sees with the collector down, silent for 30 s, or answering 500: the
driver's status and alert lines, when Quit could be pressed, and what became of the report.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
KEY, SECRET = "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"


def wait_for(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.005)
    return None


def make_ca(directory):
    subprocess.run(["bash", os.path.join(TOOLS, "make_test_cert.sh"), directory], check=True)
    return os.path.join(directory, "ca.pem")


def start_server(args, port_file):
    proc = subprocess.Popen(args + ["--port-file", port_file, "--exit-with-parent"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30):
        sys.exit("a local server did not start: %s" % args[1])
    return proc, int(open(port_file).read())


class Bench:
    def __init__(self, build, work):
        self.driver = os.path.join(build, "tests/installer/installer_test_driver")
        if not os.access(self.driver, os.X_OK):
            sys.exit("no %s: build the tests first" % self.driver)
        self.work = work
        self.www = os.path.join(work, "www")
        os.makedirs(os.path.join(self.www, "pkg"))
        self.feed_ca = make_ca(os.path.join(work, "feed-pki"))
        pki = os.path.join(work, "feed-pki")
        self.server, port = start_server(
            [sys.executable, os.path.join(TOOLS, "https_server.py"), "--dir", self.www,
             "--cert", pki + "/server.pem", "--key", pki + "/server.key"],
            os.path.join(work, "feed-port"))
        self.base = "https://127.0.0.1:%d/" % port
        stage = os.path.join(work, "stage")
        os.makedirs(os.path.join(stage, "Quave/bin"))
        os.makedirs(os.path.join(stage, "applications"))
        shutil.copy("/usr/bin/true", os.path.join(stage, "Quave/bin/quave"))
        with open(os.path.join(stage, "applications/com.example.Quave.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quave\n"
                    "Exec=@XDG_DATA_HOME@/Quave/bin/quave\n")
        subprocess.run(["tar", "-czf", os.path.join(self.www, "pkg/Quave.pkg"), "-C", stage,
                        "Quave", "applications"], check=True)
        self.collector_ca = make_ca(os.path.join(work, "vigil-pki"))
        self.trust = os.path.join(work, "trusted.pem")
        with open(self.trust, "w") as out:
            out.write(open(self.feed_ca).read() + open(self.collector_ca).read())
        self.collector = None

    def feed(self, good):
        text = "{}"
        if good:
            text = json.dumps({"product": "Quave", "bundleId": "com.example.Quave",
                               "version": "2.1", "pkgUrl": self.base + "pkg/Quave.pkg",
                               "autoLaunch": False, "displayVersion": False})
        os.makedirs(os.path.join(self.www, "watch/customer-trial"), exist_ok=True)
        with open(os.path.join(self.www, "watch/customer-trial/version.json"), "w") as f:
            f.write(text)

    def start_collector(self, flags):
        self.stop_collector()
        pki = os.path.join(self.work, "vigil-pki")
        self.store = tempfile.mkdtemp(dir=self.work, prefix="events-")
        self.requests = os.path.join(self.store + ".requests")
        port_file = os.path.join(self.work, "vigil-port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.collector, port = start_server(
            [sys.executable, os.path.join(TOOLS, "vigil_collector.py"),
             "--dsn", "https://%s:%s@127.0.0.1/13" % (KEY, SECRET), "--store", self.store,
             "--cert", pki + "/server.pem", "--key", pki + "/server.key",
             "--requests-log", self.requests] + flags, port_file)
        return "https://%s:%s@127.0.0.1:%d/13" % (KEY, SECRET, port)

    def stop_collector(self):
        if self.collector:
            self.collector.terminate()
            self.collector.wait()
            self.collector = None

    def new_home(self):
        self.home = tempfile.mkdtemp(dir=self.work, prefix="home-")
        for d in ("home/.local/share", "tmp", "share"):
            os.makedirs(os.path.join(self.home, d))

    def environment(self, dsn, extra):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   HOME=self.home + "/home", XDG_DATA_HOME=self.home + "/home/.local/share",
                   XDG_DATA_DIRS=self.home + "/share", XDG_CACHE_HOME=self.home + "/home/.cache",
                   TMPDIR=self.home + "/tmp", QUAVE_TEST_FEED_URL=self.base +
                   "watch/customer-trial/version.json", QUAVE_TEST_CA_BUNDLE=self.trust,
                   QUAVE_TEST_VIGIL_DSN=dsn)
        env.update(extra)
        return env

    def reports(self):
        return glob.glob(self.home + "/home/.cache/**/*-report-*.json", recursive=True)

    def crash_runs(self, count, dsn):
        self.feed(False)
        for _ in range(count):
            subprocess.run([self.driver], env=self.environment(dsn, {
                "QUAVE_DRIVER_CRASH_ON_ALERT": "1"}), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=120)
        found = len(self.reports())
        if found != count:
            sys.exit("expected %d stored reports, found %d" % (count, found))

    def run(self, dsn, quit_when, timeout=120):
        """One start with the good feed. quit_when(seconds since start) says when to press Quit;
        returns the start-to-window time, the driver's lines, peak memory and exit status."""
        self.feed(True)
        press = os.path.join(self.home, "press-quit")
        if os.path.exists(press):
            os.unlink(press)
        out_path = os.path.join(self.home, "out.txt")
        err_path = os.path.join(self.home, "err.txt")
        started_ns = time.time_ns()
        t0 = time.monotonic()
        proc = subprocess.Popen([self.driver], stdout=open(out_path, "w"),
                                stderr=open(err_path, "w"),
                                env=self.environment(dsn, {"QUAVE_DRIVER_PRESS_QUIT": press}))
        peak_kb = 0
        while proc.poll() is None and time.monotonic() - t0 < timeout:
            try:
                with open("/proc/%d/status" % proc.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak_kb = max(peak_kb, int(line.split()[1]))
            except OSError:
                pass
            if not os.path.exists(press) and quit_when(time.monotonic() - t0):
                open(press, "w").close()
            time.sleep(0.005)
        if proc.poll() is None:
            proc.kill()
        status = proc.wait()
        ended_at = time.monotonic() - t0
        lines = open(out_path).read().splitlines()
        shown = [int(l.split()[1]) for l in lines if l.startswith("SHOWN ")]
        return {
            "window_ms": (shown[0] - started_ns) / 1e6 if shown else None,
            "lines": [l for l in lines if l.startswith(("ALERT", "STATUS", "QUIT"))],
            "peak_mb": peak_kb / 1024.0,
            "status": status,
            "ended_s": ended_at,
            "stderr": open(err_path).read(),
        }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="installer-vigil-bench-")
    bench = Bench(os.path.abspath(args.build), work)
    try:
        installed = lambda: os.path.exists(bench.home + "/home/.local/share/Quave/bin/quave")
        dsn = bench.start_collector([])

        empty, loaded, delivery, peaks = [], [], [], []
        for _ in range(args.runs):
            bench.new_home()
            r = bench.run(dsn, lambda t: installed())
            empty.append(r["window_ms"])
            bench.new_home()
            bench.crash_runs(5, "https://%s:%s@127.0.0.1:1/13" % (KEY, SECRET))
            dsn = bench.start_collector([])
            t0 = [None]

            def all_delivered(t):
                done = len(os.listdir(bench.store)) >= 5 and not bench.reports()
                if done and t0[0] is None:
                    t0[0] = t
                return done and installed()

            r = bench.run(dsn, all_delivered)
            loaded.append(r["window_ms"])
            delivery.append(t0[0] * 1000 if t0[0] is not None else None)
            peaks.append(r["peak_mb"])
        print("start to window, no stored report:    median %.0f ms  (%s)" % (
            median(empty), ", ".join("%.0f" % v for v in empty if v is not None)))
        print("start to window, five stored reports: median %.0f ms  (%s)" % (
            median(loaded), ", ".join("%.0f" % v for v in loaded if v is not None)))
        print("start to five reports delivered:      median %.0f ms  (%s)" % (
            median(delivery), ", ".join("%.0f" % v for v in delivery if v is not None)))
        print("peak resident memory meanwhile:       median %.1f MB  (%s)" % (
            median(peaks), ", ".join("%.1f" % v for v in peaks)))

        print("\nwhat the user sees, one stored report each:")
        cases = [
            ("collector down (nothing listens)", None, 3),
            ("collector silent for 30 s, Quit pressed at once", ["--delay", "30"], 0),
            ("collector silent for 30 s, window left open 40 s", ["--delay", "30"], 40),
            ("collector answering 500", ["--status", "500"], 3),
        ]
        for name, flags, keep_open in cases:
            bench.new_home()
            bench.crash_runs(1, "https://%s:%s@127.0.0.1:1/13" % (KEY, SECRET))
            if flags is None:
                bench.stop_collector()
                case_dsn = "https://%s:%s@127.0.0.1:1/13" % (KEY, SECRET)
            else:
                case_dsn = bench.start_collector(flags)
            r = bench.run(case_dsn, lambda t: installed() and t >= keep_open)
            stored = len(os.listdir(bench.store)) if flags is not None else 0
            print("- %s:" % name)
            print("    window after %.0f ms; %s" % (r["window_ms"] or -1, " / ".join(r["lines"])))
            print("    program ended %.2f s after start, exit status %d; report %s; collector "
                  "stored %d" % (r["ended_s"], r["status"],
                                 "kept" if bench.reports() else "deleted", stored))
            vigil = [l.split("] ", 1)[-1] for l in r["stderr"].splitlines() if "Vigil:" in l]
            print("    console: %s" % (" | ".join(vigil) or "(no Vigil line)"))
    finally:
        bench.stop_collector()
        bench.server.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
