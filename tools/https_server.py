#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for tests, benchmarks and the demo.

Serves the files of a directory, plus a few paths that misbehave on purpose:

  /status/<code>[/...]   answers with that HTTP status and a small JSON body
  /nolength/<file>       the file without a Content-Length (the connection close ends it)
  /slow/<ms>/<file>      the file in small pieces with a pause of <ms> milliseconds between them
  /stall/<ms>/<file>     the first 64 KB in small pieces at once, a pause of <ms> milliseconds,
                         then the rest
  /truncate/<file>       announces the full length, sends half, then closes the connection
  /cacheable/<file>      the file with "Cache-Control: max-age=3600"
  /hits/<path>           how many requests reached <path> so far (a number as text)
  /redirect?to=<url>[&code=<3xx>]   a redirect to <url> (any scheme), "302 Found" unless code
                         names another status

With --posts DIR, every POST is kept as it arrived, before it is answered: DIR/<n>.body (the body)
and DIR/<n>.json ({"path", "headers": [[name, value], ...]}), n counting from 1; the .json file
appears last, so a reader that sees it finds the body whole.

Prints "PORT <n>" on standard output (and writes the number to --port-file) once listening.
Stops on SIGTERM or SIGINT.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_https  # noqa: E402

HITS = {}
HITS_LOCK = threading.Lock()
POSTS = {"dir": None, "count": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):
        if os.environ.get("HTTPS_SERVER_LOG"):
            sys.stderr.write("https_server: " + (fmt % args) + "\n")

    def _file(self, rel):
        rel = urllib.parse.unquote(rel).lstrip("/")
        path = os.path.realpath(os.path.join(self.root, rel))
        root = os.path.realpath(self.root)
        if not (path == root or path.startswith(root + os.sep)) or not os.path.isfile(path):
            return None
        return path

    def _send_simple(self, code, body, ctype="application/json", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _stream(self, path, length_header=True, chunk=256 * 1024, pause=0.0, limit=None,
                stall_at=None):
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length_header:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0
        with open(path, "rb") as f:
            while True:
                if limit is not None and sent >= limit:
                    break
                n = chunk if limit is None else min(chunk, limit - sent)
                data = f.read(n)
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
                if stall_at is not None:
                    if sent == stall_at:
                        self.wfile.flush()
                        time.sleep(pause)
                elif pause:
                    self.wfile.flush()
                    time.sleep(pause)
        if limit is not None:
            self.wfile.flush()
            self.close_connection = True

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self._count()
        self._keep_post(body)
        if self.path.startswith(("/status/", "/redirect", "/truncate/")):
            return self.do_GET()
        self._send_simple(200, json.dumps({"method": "POST", "length": len(body),
                                           "path": self.path}))

    def _keep_post(self, body):
        if not POSTS["dir"]:
            return
        with HITS_LOCK:
            POSTS["count"] += 1
            base = os.path.join(POSTS["dir"], str(POSTS["count"]))
        with open(base + ".body", "wb") as f:
            f.write(body)
        with open(base + ".json.tmp", "w") as f:
            json.dump({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}, f)
        os.replace(base + ".json.tmp", base + ".json")

    def _count(self):
        with HITS_LOCK:
            HITS[self.path] = HITS.get(self.path, 0) + 1

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/hits/"):
            with HITS_LOCK:
                n = HITS.get("/" + path[len("/hits/"):], 0)
            return self._send_simple(200, str(n), "text/plain")
        if self.command == "GET":
            self._count()
        if path == "/redirect":
            query = urllib.parse.parse_qs(url.query)
            target = query.get("to", [""])[0]
            code = int(query.get("code", ["302"])[0])
            return self._send_simple(code, "{}", extra={"Location": target})
        if path.startswith("/status/"):
            try:
                code = int(path.split("/")[2])
            except (IndexError, ValueError):
                code = 400
            return self._send_simple(code, json.dumps({"status": code, "product": "Quave"}))
        if path.startswith("/nolength/"):
            f = self._file(path[len("/nolength/"):])
            return self._stream(f, length_header=False) if f else self._send_simple(404, "{}")
        if path.startswith("/slow/"):
            parts = path.split("/", 3)
            f = self._file(parts[3]) if len(parts) == 4 else None
            if not f:
                return self._send_simple(404, "{}")
            return self._stream(f, chunk=4096, pause=int(parts[2]) / 1000.0)
        if path.startswith("/stall/"):
            parts = path.split("/", 3)
            f = self._file(parts[3]) if len(parts) == 4 else None
            if not f:
                return self._send_simple(404, "{}")
            return self._stream(f, chunk=4096, pause=int(parts[2]) / 1000.0, stall_at=64 * 1024)
        if path.startswith("/truncate/"):
            f = self._file(path[len("/truncate/"):])
            if not f:
                return self._send_simple(404, "{}")
            return self._stream(f, limit=os.path.getsize(f) // 2)
        if path.startswith("/cacheable/"):
            f = self._file(path[len("/cacheable/"):])
            if not f:
                return self._send_simple(404, "{}")
            with open(f, "rb") as fh:
                data = fh.read()
            return self._send_simple(200, data, "application/json",
                                     {"Cache-Control": "max-age=3600"})
        f = self._file(path)
        if not f:
            return self._send_simple(404, json.dumps({"error": "not found"}))
        return self._stream(f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", default=".")
    ap.add_argument("--posts", help="keep every POST (headers and body) in this folder")
    local_https.add_arguments(ap, "server")
    args = ap.parse_args()

    Handler.root = args.dir
    if args.posts:
        os.makedirs(args.posts, exist_ok=True)
        POSTS["dir"] = args.posts
    local_https.serve(args, Handler)


if __name__ == "__main__":
    main()
