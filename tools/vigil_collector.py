#!/usr/bin/env python3
"""A local Vigil collector on 127.0.0.1 for tests and the demo.

Serves one project's store endpoint, POST /api/<project>/store/, over HTTPS, for the DSN it was
started with. A request is accepted when

  - its X-Vigil-Auth header is "Vigil " followed by exactly the pairs vigil_version=7,
    vigil_client=vigil-objc/<version>, vigil_timestamp=<seconds>, vigil_key=<key>,
    vigil_secret=<secret>, in that order, joined by "," without blanks;
  - the timestamp lies within --window seconds of the collector's clock;
  - key and secret are the DSN's;
  - the body is gzip (Content-Encoding: gzip) of a JSON object shaped like an event: an
    "event_id" of 32 hexadecimal digits, "platform" "native", a text "level", and, where
    present, the members an event may hold with their types (see check_event): frames of
    platform "native", debug images of type "elf" whose "debug_id" is a lowercase 8-4-4-4-12
    identifier.

An accepted event is stored as <store>/<event_id>.json (the JSON as received) and answered with
200 and {"id": "<event_id>"}. A bad header, a bad body or a wrong key or secret is answered with
a 4xx status and {"error": "<reason>"}; the reason is also in the X-Vigil-Error header and, with
--log, on standard error.

Misbehaviour on request: --status 500 answers every store request with that status after reading
it (nothing stored), or only those after the first N with --status-after N, and adds a Retry-After
header with --retry-after VALUE; --redirect 307 --location URL answers every store request with that
redirect to URL; --drop closes every connection without an answer; --delay S waits S seconds
before answering.

Prints "PORT <n>" on standard output (and writes the number to --port-file) once listening.
Stops on SIGTERM or SIGINT, or with --exit-with-parent when the process that started it ends.
"""
import argparse
import hmac
import json
import os
import re
import sys
import threading
import time
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_https  # noqa: E402

MAX_BODY = 8 * 1024 * 1024        # compressed bytes read from one request
MAX_EVENT = 64 * 1024 * 1024      # bytes of JSON after decompression

LOG_LOCK = threading.Lock()
COUNT_LOCK = threading.Lock()
COUNT = [0]                       # store requests so far


class Refusal(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def parse_dsn(text):
    url = urllib.parse.urlsplit(text.strip())
    parts = [p for p in url.path.split("/") if p]
    if url.scheme != "https" or not url.hostname or not url.username or not url.password \
            or not parts:
        raise ValueError("not a usable https DSN: " + text)
    return {"key": urllib.parse.unquote(url.username),
            "secret": urllib.parse.unquote(url.password),
            "project": parts[0]}


AUTH_KEYS = ["vigil_version", "vigil_client", "vigil_timestamp", "vigil_key", "vigil_secret"]


def check_auth(header, dsn, window, now):
    if header is None:
        raise Refusal(401, "missing X-Vigil-Auth header")
    if not header.startswith("Vigil ") or header.count(" ") != 1:
        raise Refusal(400, "X-Vigil-Auth must be \"Vigil \" followed by the pairs, no other blank")
    pairs = header[len("Vigil "):].split(",")
    keys = [p.split("=", 1)[0] for p in pairs]
    if keys != AUTH_KEYS or any("=" not in p for p in pairs):
        raise Refusal(400, "X-Vigil-Auth pairs must be %s in this order, got %s"
                      % (",".join(AUTH_KEYS), ",".join(keys)))
    values = dict(p.split("=", 1) for p in pairs)
    if values["vigil_version"] != "7":
        raise Refusal(400, "unsupported vigil_version %r" % values["vigil_version"])
    if not re.fullmatch(r"vigil-objc/\d+(\.\d+)*", values["vigil_client"]):
        raise Refusal(400, "unknown vigil_client %r" % values["vigil_client"])
    if not re.fullmatch(r"-?\d+", values["vigil_timestamp"]):
        raise Refusal(400, "vigil_timestamp is not a number")
    skew = int(values["vigil_timestamp"]) - now
    if abs(skew) > window:
        raise Refusal(401, "vigil_timestamp is %d s away from the collector's clock (window %d s)"
                      % (skew, window))
    # Both compared in full, in constant time, so an answer tells nothing about either.
    key_ok = hmac.compare_digest(values["vigil_key"].encode(), dsn["key"].encode())
    secret_ok = hmac.compare_digest(values["vigil_secret"].encode(), dsn["secret"].encode())
    if not key_ok:
        raise Refusal(403, "wrong vigil_key for this project")
    if not secret_ok:
        raise Refusal(403, "wrong vigil_secret for this project")


def expect(ok, where, what):
    if not ok:
        raise Refusal(400, "event %s: %s" % (where, what))


def check_frames(frames, where):
    expect(isinstance(frames, list) and frames, where, "must be a non-empty array")
    for i, frame in enumerate(frames):
        expect(isinstance(frame, dict), "%s[%d]" % (where, i), "must be an object")
        if "platform" in frame:
            expect(frame["platform"] == "native", "%s[%d].platform" % (where, i),
                   "must be \"native\"")
        for key in ("instruction_addr", "image_addr", "symbol_addr"):
            if key in frame:
                expect(isinstance(frame[key], str) and re.fullmatch(r"0x[0-9a-f]{16}", frame[key]),
                       "%s[%d].%s" % (where, i, key), "must be 0x and 16 lowercase hex digits")


def check_stacktrace(trace, where):
    expect(isinstance(trace, dict), where, "must be an object")
    check_frames(trace.get("frames"), where + ".frames")
    if "frames_omitted" in trace:
        omitted = trace["frames_omitted"]
        expect(isinstance(omitted, list) and len(omitted) == 2
               and all(isinstance(x, str) for x in omitted), where + ".frames_omitted",
               "must be two texts")
    if "registers" in trace:
        expect(isinstance(trace["registers"], dict), where + ".registers", "must be an object")


def check_event(event):
    """Raises Refusal unless the event has the shape the report interpreter gives."""
    expect(isinstance(event, dict), "body", "must be a JSON object")
    event_id = event.get("event_id")
    expect(isinstance(event_id, str) and re.fullmatch(r"[0-9a-fA-F]{32}", event_id),
           "event_id", "must be 32 hexadecimal digits")
    expect(event.get("platform") == "native", "platform", "must be \"native\"")
    expect(isinstance(event.get("level"), str), "level", "must be a text")
    types = {"timestamp": (str, int), "release": str, "tags": dict, "extra": dict,
             "fingerprint": list, "exception": dict, "threads": list, "contexts": dict,
             "breadcrumbs": list, "debug_meta": dict}
    for key, kind in types.items():
        if key in event:
            expect(isinstance(event[key], kind), key, "has the wrong type")
    if "exception" in event:
        values = event["exception"].get("values")
        expect(isinstance(values, list) and len(values) == 1 and isinstance(values[0], dict),
               "exception.values", "must hold exactly one object")
        exc = values[0]
        for key in ("type", "value"):
            if key in exc:
                expect(isinstance(exc[key], str), "exception.values[0]." + key, "must be a text")
        if "stacktrace" in exc:
            check_stacktrace(exc["stacktrace"], "exception.values[0].stacktrace")
    for i, thread in enumerate(event.get("threads", [])):
        expect(isinstance(thread, dict), "threads[%d]" % i, "must be an object")
        if "stacktrace" in thread:
            check_stacktrace(thread["stacktrace"], "threads[%d].stacktrace" % i)
    for name in ("device", "os", "runtime"):
        if name in event.get("contexts", {}):
            expect(isinstance(event["contexts"][name], dict), "contexts." + name,
                   "must be an object")
    for i, crumb in enumerate(event.get("breadcrumbs", [])):
        expect(isinstance(crumb, dict), "breadcrumbs[%d]" % i, "must be an object")
    if "debug_meta" in event:
        images = event["debug_meta"].get("images")
        expect(isinstance(images, list), "debug_meta.images", "must be an array")
        for i, image in enumerate(images):
            where = "debug_meta.images[%d]" % i
            expect(isinstance(image, dict) and image.get("type") == "elf", where,
                   "must be an object of type \"elf\"")
            if "debug_id" in image:
                expect(isinstance(image["debug_id"], str) and re.fullmatch(
                    r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                    image["debug_id"]), where + ".debug_id",
                    "must be a lowercase 8-4-4-4-12 identifier")
            for key in ("code_file", "arch"):
                if key in image:
                    expect(isinstance(image[key], str), where + "." + key, "must be a text")


def decode_body(headers, body):
    if (headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
        raise Refusal(415, "Content-Type must be application/json")
    if (headers.get("Content-Encoding") or "").strip() != "gzip":
        raise Refusal(415, "Content-Encoding must be gzip")
    try:
        decompressor = zlib.decompressobj(wbits=31)
        raw = decompressor.decompress(body, MAX_EVENT)
        if decompressor.unconsumed_tail:
            raise Refusal(413, "event larger than %d bytes" % MAX_EVENT)
        if not decompressor.eof:
            raise Refusal(400, "body is a truncated gzip stream")
    except zlib.error as e:
        raise Refusal(400, "body is not gzip: %s" % e)
    try:
        return raw, json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise Refusal(400, "body is not JSON: %s" % e)


def make_handler(args, dsn):
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            if args.log:
                sys.stderr.write("vigil_collector: " + (fmt % a) + "\n")

        def answer(self, status, payload, reason=None, extra=None):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in (extra or {}).items():
                self.send_header(name, value)
            if reason:
                self.send_header("X-Vigil-Error", reason.encode("ascii", "replace").decode())
            self.end_headers()
            self.wfile.write(data)

        def refuse(self, status, reason):
            if args.log:
                sys.stderr.write("vigil_collector: refused (%d): %s\n" % (status, reason))
            self.answer(status, {"error": reason}, reason)

        def note(self, body_length):
            """One line per request of any method: method, path, body bytes, whether it carried
            an X-Vigil-Auth header, and when it arrived (seconds since 1970)."""
            if args.requests_log:
                with LOG_LOCK, open(args.requests_log, "a") as log:
                    log.write("%s %s %d auth=%s t=%.3f\n"
                              % (self.command, self.path, body_length,
                                 "yes" if self.headers.get("X-Vigil-Auth") else "no",
                                 time.time()))

        def do_GET(self):
            self.note(0)
            self.refuse(405, "the store endpoint takes POST only")

        def do_HEAD(self):
            self.note(0)
            self.refuse(405, "the store endpoint takes POST only")

        def do_PUT(self):
            self.note(int(self.headers.get("Content-Length") or 0))
            self.refuse(405, "the store endpoint takes POST only")

        def do_POST(self):
            if args.drop:
                self.close_connection = True
                self.connection.close()
                return
            length = self.headers.get("Content-Length")
            if length is None or not length.isdigit():
                return self.refuse(411, "Content-Length required")
            if int(length) > MAX_BODY:
                self.close_connection = True
                return self.refuse(413, "body larger than %d bytes" % MAX_BODY)
            body = self.rfile.read(int(length))
            # Before any delay: a watcher sees that a request arrived while it is still held.
            self.note(len(body))
            with COUNT_LOCK:
                COUNT[0] += 1
                number = COUNT[0]
            if args.delay:
                time.sleep(args.delay)
            if urllib.parse.urlsplit(self.path).path != "/api/%s/store/" % dsn["project"]:
                return self.refuse(404, "no store endpoint at %s" % self.path)
            if args.redirect:
                self.send_response(args.redirect)
                self.send_header("Location", args.location or "")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if args.status and number > args.status_after:
                return self.answer(args.status, {"error": "told to answer %d" % args.status},
                                   extra={"Retry-After": args.retry_after}
                                   if args.retry_after else None)
            try:
                check_auth(self.headers.get("X-Vigil-Auth"), dsn, args.window, int(time.time()))
                raw, event = decode_body(self.headers, body)
                check_event(event)
            except Refusal as r:
                return self.refuse(r.status, r.reason)
            path = os.path.join(args.store, event["event_id"] + ".json")
            tmp = path + ".tmp%d" % threading.get_ident()
            with open(tmp, "wb") as f:
                f.write(raw)
            os.replace(tmp, path)
            self.answer(200, {"id": event["event_id"]})

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dsn", required=True, help="the project's DSN (https)")
    ap.add_argument("--store", required=True, help="directory for accepted events")
    local_https.add_arguments(ap, "collector")
    ap.add_argument("--window", type=int, default=300,
                    help="seconds a vigil_timestamp may differ from the clock (default 300)")
    ap.add_argument("--status", type=int, default=0, help="answer every store request with it")
    ap.add_argument("--status-after", type=int, default=0,
                    help="with --status: handle the first N store requests as usual")
    ap.add_argument("--retry-after", help="with --status: the Retry-After header to send")
    ap.add_argument("--redirect", type=int, default=0,
                    help="answer every store request with this redirect status")
    ap.add_argument("--location", help="with --redirect: where the redirect points")
    ap.add_argument("--drop", action="store_true", help="close connections without answering")
    ap.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    ap.add_argument("--log", action="store_true", help="log requests and refusals to stderr")
    ap.add_argument("--requests-log",
                    help="append a line for every request once its body is read")
    args = ap.parse_args()
    try:
        dsn = parse_dsn(args.dsn)
    except ValueError as e:
        ap.error(str(e))
    os.makedirs(args.store, exist_ok=True)
    local_https.serve(args, make_handler(args, dsn))


if __name__ == "__main__":
    main()
