#!/usr/bin/env python3
"""Installs the crash library's CMake package into a temporary prefix, builds the example program
against it with cmake, and runs the example: once crashing in each way it knows, and once more to
print the report that the crash left.

Usage: check_package.py BUILD_DIR SOURCE_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile

# kind -> (how the crashing run ends, text expected in the next run's short report)
KINDS = {
    "segv": (-signal.SIGSEGV, ["error: mach SIGSEGV",
                               "crashed thread: example_segv <- example_crash <- main"]),
    "abort": (-signal.SIGABRT, ["error: signal SIGABRT",
                                "abort <- example_abort <- example_crash <- main"]),
    "cpp-exception": (-signal.SIGABRT, [
        "error: cpp_exception std::runtime_error: the example's uncaught exception",
        "crashed thread: example_throw <- example_crash <- main"]),
    "user-reported": (-signal.SIGABRT, [
        "error: user ExampleError: a fatal error of the example's own",
        "example_report <- example_crash <- main"]),
    "user-reported-nonfatal": (0, ["error: user ExampleError: a recoverable error",
                                   "example_report <- example_crash <- main"]),
    "stack-overflow": (-signal.SIGSEGV, ["error: mach SIGSEGV",
                                         "crashed thread: example_recurse <- example_recurse"]),
    "crash-in-handler": (-signal.SIGSEGV, [
        "(crash inside the crash handler)", "crashed thread: example_fault_in_handler",
        "first crashed thread: example_segv <- example_crash <- main"]),
}


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=600, **kwargs)
    return result.returncode, result.stdout


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="frcrash-package-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        code, out = run(["cmake", "--install", build_dir, "--prefix", prefix])
        if code != 0:
            print(out)
            return 1
        for needed in ["lib/cmake/FRCrash/FRCrashConfig.cmake", "lib/libfrcrash.a",
                       "include/FRCrash/Recording/FRCrash.h"]:
            if not os.path.exists(os.path.join(prefix, needed)):
                failures.append("not installed: " + needed)

        example_build = os.path.join(scratch, "example")
        code, out = run(["cmake", "-S", os.path.join(source_dir, "examples/crash_example"), "-B",
                         example_build, "-DCMAKE_PREFIX_PATH=" + prefix,
                         "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        if code == 0:
            code, out = run(["cmake", "--build", example_build])
        if code != 0:
            print(out)
            return 1
        example = os.path.join(example_build, "crash_example")

        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(scratch, "cache"))
        code, out = run([example], env=env)
        if code != 0 or "0 stored report(s) printed" not in out:
            failures.append("first start: exit %d\n%s" % (code, out))
        for kind, (ending, expected) in KINDS.items():
            code, crashed = run([example, kind], env=env)
            if code != ending:
                failures.append("%s: ended with %d, expected %d\n%s" % (kind, code, ending,
                                                                         crashed))
            code, out = run([example], env=env)
            missing = [text for text in expected + ["1 stored report(s) printed"]
                       if text not in out]
            if code != 0 or missing:
                failures.append("%s: next start exit %d, missing %s\n%s" % (kind, code, missing,
                                                                            out))
            else:
                print("--- %s\n%s" % (kind, "\n".join(
                    line for line in out.splitlines() if line.startswith(("report ", "  ")))))
        # Printed reports were deleted after the send.
        code, out = run([example], env=env)
        if "0 stored report(s) printed" not in out:
            failures.append("reports left after printing\n" + out)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
