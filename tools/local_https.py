"""What the local HTTPS servers under tools/ share: listening on 127.0.0.1 (or another loopback
address given with --host, such as ::1) over TLS, telling the starter the port, and stopping on a
signal or when the starter ends.

Both servers are run as scripts from any directory; each puts its own folder on the import path
before importing this module.
"""
import http.server
import os
import signal
import socket
import ssl
import sys
import threading
import time


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6

    def handle_error(self, request, client_address):
        # Clients that hang up early (cancelled downloads, time-out tests) are expected.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def add_arguments(parser, what):
    """The command-line options every local server takes; `what` names it in the help."""
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; ::1 for IPv6)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the %s ends" % what)


def serve(args, handler):
    """Serves `handler` over HTTPS on --host until SIGTERM or SIGINT (or, with
    --exit-with-parent, until the starting process ends).

    Once listening, prints "PORT <n>" on standard output and writes the number to --port-file
    (whole, by a rename, so that a reader never sees part of it)."""
    server = (Server6 if ":" in args.host else Server)((args.host, args.port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]

    def stop(*_):
        # Not from the serving thread itself: shutdown() waits for serve_forever() to return.
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print("PORT %d" % port, flush=True)
    if args.exit_with_parent:
        parent = os.getppid()

        def watch():
            while os.getppid() == parent:
                time.sleep(0.5)
            stop()
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()
