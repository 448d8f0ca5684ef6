#!/usr/bin/env python3
"""Prints Vigil events (files the collector stored) in short form.

    tools/vigil_event_summary.py EVENT.json|STORE_DIR ...

One block per event: its id, level and time; the exception with the innermost frames of its
trace; the number of threads; the system; and each breadcrumb.
"""
import json
import os
import sys


def frame_name(frame):
    return frame.get("function") or frame.get("instruction_addr") or "?"


def summary(name, event):
    lines = ["%s: event %s, level %s, platform %s, at %s" % (
        name, event.get("event_id"), event.get("level"), event.get("platform"),
        event.get("timestamp"))]
    for exc in event.get("exception", {}).get("values", []):
        lines.append("  exception %s: %s" % (exc.get("type"), exc.get("value")))
        frames = exc.get("stacktrace", {}).get("frames", [])
        top = [frame_name(f) for f in reversed(frames)][:5]
        lines.append("  top frames: " + " <- ".join(str(t) for t in top))
    lines.append("  threads: %d" % len(event.get("threads", [])))
    os_ctx = event.get("contexts", {}).get("os", {})
    if os_ctx:
        lines.append("  os: %s %s" % (os_ctx.get("name"), os_ctx.get("version")))
    for crumb in event.get("breadcrumbs", []):
        lines.append("  breadcrumb [%s/%s] %s" % (crumb.get("category"), crumb.get("level"),
                                                  crumb.get("message")))
    return "\n".join(lines)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__.strip())
    files = []
    for arg in argv[1:]:
        if os.path.isdir(arg):
            files += [os.path.join(arg, n) for n in sorted(os.listdir(arg)) if n.endswith(".json")]
        else:
            files.append(arg)
    if not files:
        sys.exit("no event stored")
    for path in files:
        with open(path) as f:
            print(summary(os.path.basename(path), json.load(f)))


if __name__ == "__main__":
    main(sys.argv)
