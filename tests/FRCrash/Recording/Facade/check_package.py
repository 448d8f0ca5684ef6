#!/usr/bin/env python3
"""Installs the crash library's CMake package into a temporary prefix and uses it as a program
outside the tree would: each example is copied into a temporary folder and built there with
find_package against the fresh prefix.

- The layout: headers under include/FRCrash/ only, libraries under lib/FRCrash/, and a core
  component that asks for no delivery library (libcurl, zlib, libuuid).
- examples/crash_example (core only): crashes in each way it knows; the next run prints the
  report that the crash left.
- examples/vigil_example (COMPONENTS symbolicator vigil), a plain main() with no run loop of its
  own: crashes in a worker thread; the next start delivers the report to the local collector
  (tools/vigil_collector.py), waits for the send, and the stored event names the faulting
  function with its source line.

Usage: check_package.py BUILD_DIR SOURCE_DIR
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# kind -> (how the crashing run ends, text expected in the next run's short report)
KINDS = {
    "segv": (-signal.SIGSEGV, ["error: mach SIGSEGV",
                               "crashed thread: example_segv <- example_crash <- main",
                               "diagnosis: Attempted to dereference null pointer."]),
    "abort": (-signal.SIGABRT, ["error: signal SIGABRT",
                                "abort <- example_abort <- example_crash <- main"]),
    "cpp-exception": (-signal.SIGABRT, [
        "error: cpp_exception std::runtime_error: the example's uncaught exception",
        "crashed thread: example_throw <- example_crash <- main",
        "diagnosis: Application threw exception std::runtime_error: the example's uncaught "
        "exception"]),
    "nsexception": (-signal.SIGABRT, [
        "error: nsexception ExampleException: the example's uncaught NSException",
        "crashed thread: objrt_raise <- example_raise <- example_crash <- main",
        "diagnosis: Application threw exception ExampleException: the example's uncaught "
        "NSException\n             Originated at or in a subcall of example_raise"]),
    "user-reported": (-signal.SIGABRT, [
        "error: user ExampleError: a fatal error of the example's own",
        "example_report <- example_crash <- main"]),
    "user-reported-nonfatal": (0, ["error: user ExampleError: a recoverable error",
                                   "example_report <- example_crash <- main"]),
    "stack-overflow": (-signal.SIGSEGV, ["error: mach SIGSEGV",
                                         "crashed thread: example_recurse <- example_recurse",
                                         "diagnosis: Stack overflow in example_recurse"]),
    "deadlock": (-signal.SIGABRT, ["error: deadlock", "example_deadlock <- example_crash <- main",
                                   "diagnosis: Main thread deadlocked in example_deadlock"]),
    "zombie": (-signal.SIGSEGV, [
        "error: mach SIGSEGV",
        "crashed thread: object_getClass <- objrt_lookUpImp",
        "example_message_freed_object <- example_zombie <- example_crash <- main",
        "last freed exception: ExampleFreedException: an exception of the example's, freed "
        "before the crash",
        "diagnosis: Possible zombie in call: -[ExamplePlayer play]\n"
        "             Originated at or in a subcall of example_message_freed_object"]),
    "crash-in-handler": (-signal.SIGSEGV, [
        "(crash inside the crash handler)", "crashed thread: example_fault_in_handler",
        "first crashed thread: example_segv <- example_crash <- main"]),
}

# What only delivery needs; the core component's package file must not ask for any of it.
DELIVERY_LIBRARIES = ["CURL::", "ZLIB::", "PkgConfig::UUID", "libcurl", "libz", "libuuid"]
DELIVERY_SYMBOLS = ("curl_", "uuid_", "deflate", "inflate")
CORE_ARCHIVES = ["libfrcrash.a", "libfrcrash_crashtime.a", "libplatform_foundation.a",
                 "libplatform_foundation_crashtime.a", "libplatform_mach.a", "libplatform_dyld.a",
                 "libplatform_objrt.a"]

KEY = "0123456789abcdef0123456789abcdef"
SECRET = "fedcba9876543210fedcba9876543210"


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=600, **kwargs)
    return result.returncode, result.stdout


def build_outside(source_dir, example, scratch, prefix):
    """Copies examples/<example> into the scratch folder and builds it there against prefix."""
    project = os.path.join(scratch, example)
    shutil.copytree(os.path.join(source_dir, "examples", example), project)
    build = os.path.join(scratch, example + "-build")
    code, out = run(["cmake", "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    if code == 0:
        code, out = run(["cmake", "--build", build])
    if code != 0:
        print(out)
        return None
    return os.path.join(build, example)


def check_layout(prefix):
    failures = []
    top = sorted(os.listdir(os.path.join(prefix, "include")))
    if top != ["FRCrash"]:
        failures.append("include/ holds more than FRCrash/: %s" % top)
    libs = sorted(os.listdir(os.path.join(prefix, "lib")))
    if libs != ["FRCrash", "cmake"]:
        failures.append("lib/ holds more than FRCrash/ and cmake/: %s" % libs)
    for needed in ["lib/cmake/FRCrash/FRCrashConfig.cmake", "lib/FRCrash/libfrcrash.a",
                   "lib/FRCrash/libfrsymbolicator.a", "lib/FRCrash/libvigil.a",
                   "include/FRCrash/FRCrash/Recording/FRCrash.h",
                   "include/FRCrash/FRCrash/Recording/Symbolication/FRSymbolicator.h",
                   "include/FRCrash/Vigil/Vigil.h",
                   "include/FRCrash/platform/foundation/Value.h"]:
        if not os.path.exists(os.path.join(prefix, needed)):
            failures.append("not installed: " + needed)
    with open(os.path.join(prefix, "lib/cmake/FRCrash/FRCrashTargets.cmake")) as f:
        core = f.read()
    for name in DELIVERY_LIBRARIES:
        if name in core:
            failures.append("the core component asks for " + name)
    for archive in CORE_ARCHIVES:
        code, out = run(["nm", "-u", os.path.join(prefix, "lib/FRCrash", archive)])
        needs = sorted({line.split()[-1] for line in out.splitlines()
                        if line.split() and line.split()[-1].startswith(DELIVERY_SYMBOLS)})
        if code != 0 or needs:
            failures.append("%s needs delivery libraries: %s" % (archive, needs))
    return failures


def check_crash_example(example, scratch):
    failures = []
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch, "cache"))
    code, out = run([example], env=env)
    if code != 0 or "0 stored report(s) printed" not in out:
        failures.append("first start: exit %d\n%s" % (code, out))
    for kind, (ending, expected) in KINDS.items():
        code, crashed = run([example, kind], env=env)
        if code != ending:
            failures.append("%s: ended with %d, expected %d\n%s" % (kind, code, ending, crashed))
        code, out = run([example], env=env)
        missing = [text for text in expected + ["1 stored report(s) printed"] if text not in out]
        if code != 0 or missing:
            failures.append("%s: next start exit %d, missing %s\n%s" % (kind, code, missing, out))
        else:
            print("--- %s\n%s" % (kind, "\n".join(
                line for line in out.splitlines() if line.startswith(("report ", "  ")))))
    # Printed reports were deleted after the send.
    code, out = run([example], env=env)
    if "0 stored report(s) printed" not in out:
        failures.append("reports left after printing\n" + out)
    return failures


class Collector:
    """tools/vigil_collector.py on 127.0.0.1 with a certificate made for this run."""

    def __init__(self, source_dir, scratch):
        self.dir = os.path.join(scratch, "collector")
        self.certs = os.path.join(self.dir, "certs")
        self.store = os.path.join(self.dir, "store")
        subprocess.run(["bash", os.path.join(source_dir, "tools/make_test_cert.sh"), self.certs],
                       check=True, timeout=120)
        port_file = os.path.join(self.dir, "port")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(source_dir, "tools/vigil_collector.py"),
             "--dsn", "https://%s:%s@127.0.0.1/13" % (KEY, SECRET), "--store", self.store,
             "--cert", os.path.join(self.certs, "server.pem"),
             "--key", os.path.join(self.certs, "server.key"), "--port-file", port_file,
             "--exit-with-parent"], stdout=subprocess.DEVNULL)
        deadline = time.time() + 60
        self.port = None
        while self.port is None and time.time() < deadline:
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.port = int(open(port_file).read())
            else:
                time.sleep(0.05)
        if self.port is None:
            raise RuntimeError("the collector did not start")

    def dsn(self):
        return "https://%s:%s@127.0.0.1:%d/13" % (KEY, SECRET, self.port)

    def ca(self):
        return os.path.join(self.certs, "ca.pem")

    def events(self):
        events = []
        for path in sorted(glob.glob(os.path.join(self.store, "*.json"))):
            with open(path) as f:
                events.append(json.load(f))
        return events

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def faulting_line(source_dir):
    with open(os.path.join(source_dir, "examples/vigil_example/main.cpp")) as f:
        for number, line in enumerate(f, 1):
            if "// the faulting line" in line:
                return number
    return None


def check_vigil_example(example, scratch, source_dir):
    failures = []
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch, "vigil-cache"))
    collector = Collector(source_dir, scratch)
    try:
        args = [example, collector.dsn(), "--ca", collector.ca()]
        code, out = run(args + ["crash"], env=env)
        if code != -signal.SIGSEGV:
            failures.append("crash run ended with %d, expected SIGSEGV\n%s" % (code, out))
        reports = glob.glob(os.path.join(env["XDG_CACHE_HOME"], "FRCrash/*/Reports/*.json"))
        if len(reports) != 1:
            failures.append("the crash left %d reports" % len(reports))

        # The next start: no run loop, the program waits for the send before it exits.
        code, out = run(args, env=env)
        if code != 0 or "sending of stored reports finished" not in out \
                or "Vigil: 1 reports sent" not in out:
            failures.append("next start: exit %d\n%s" % (code, out))
        events = collector.events()
        if len(events) != 1:
            return failures + ["the collector stored %d events, expected 1" % len(events)]
        event = events[0]
        exception = event.get("exception", {}).get("values", [{}])[0]
        frames = exception.get("stacktrace", {}).get("frames", [])
        fault = [f for f in frames if f.get("function") == "vigil_example_fault"]
        line = faulting_line(source_dir)
        if not fault or not fault[-1].get("filename", "").endswith("main.cpp") \
                or fault[-1].get("lineno") != line:
            failures.append("no frame vigil_example_fault at main.cpp:%s in %s" % (
                line, json.dumps(frames)[:2000]))
        crumbs = [c.get("message") for c in event.get("breadcrumbs", [])]
        if "worker about to fault" not in crumbs:
            failures.append("breadcrumbs: %s" % crumbs)
        if event.get("tags", {}).get("example") != "vigil_example":
            failures.append("tags: %s" % event.get("tags"))
        left = glob.glob(os.path.join(env["XDG_CACHE_HOME"], "FRCrash/*/Reports/*.json"))
        if left:
            failures.append("delivered report not deleted: %s" % left)
        print("--- vigil_example: event %s, %s at %s:%s, %d threads" % (
            event.get("event_id"), exception.get("type"), "main.cpp", line,
            len(event.get("threads", []))))
    finally:
        collector.stop()
    return failures


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="frcrash-package-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        code, out = run(["cmake", "--install", build_dir, "--prefix", prefix])
        if code != 0:
            print(out)
            return 1
        failures += check_layout(prefix)

        example = build_outside(source_dir, "crash_example", scratch, prefix)
        if example is None:
            return 1
        failures += check_crash_example(example, scratch)

        example = build_outside(source_dir, "vigil_example", scratch, prefix)
        if example is None:
            return 1
        failures += check_vigil_example(example, scratch, source_dir)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
