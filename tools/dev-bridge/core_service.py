#!/usr/bin/env python3
"""Stand-in for the toolset's core service: serves a small status page on the gateway port.

Started and stopped by the development bridge as a real child process; it writes its log
lines to standard output, which the bridge keeps in the service log.
"""
import argparse
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes
    started = time.time()

    def log_message(self, fmt, *args):
        print("[core] " + (fmt % args), flush=True)

    def do_GET(self):
        if self.path.startswith("/health"):
            body = json.dumps({"ok": True, "pid": os.getpid(), "uptimeSec": round(time.time() - self.started, 1)})
            ctype = "application/json"
        else:
            body = ("<!doctype html><meta charset=utf-8><title>Vantorix core</title>"
                    "<h1>Vantorix core service</h1><p>running (development stand-in), pid %d</p>" % os.getpid())
            ctype = "text/html; charset=utf-8"
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=int(os.environ.get("VANTORIX_GATEWAY_PORT", "18790")))
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("[core] gateway listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
