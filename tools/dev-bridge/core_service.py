#!/usr/bin/env python3
"""Stand-in for the toolset's core service: serves a small status page on the gateway port.

Started and stopped by the development bridge as a real child process; it writes its log
lines to standard output, which the bridge keeps in the service log. Its start-up takes
--startup-seconds and passes through stages, each announced by a line "[core] stage: NAME"
that the bridge reads back; with --fail-start it gives up before it listens and exits 1.
Once it listens it writes a heartbeat line now and then, so the log keeps growing.
"""
import argparse
import json
import os
import sys
import threading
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


STAGES = (
    ("starting", "[core] loading configuration from data/.vantorix/vantorix.json"),
    ("waiting", "[core] checking skills and model gateways"),
    ("bridge starting", "[core] starting the gateway"),
)
HEARTBEAT_SECONDS = 5


def heartbeat():
    beat = 0
    while True:
        time.sleep(HEARTBEAT_SECONDS)
        beat += 1
        print("[core] heartbeat %d: gateway healthy" % beat, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=int(os.environ.get("VANTORIX_GATEWAY_PORT", "18790")))
    parser.add_argument("--startup-seconds", type=float, default=0.0)
    parser.add_argument("--fail-start", action="store_true")
    args = parser.parse_args()
    pause = max(0.0, args.startup_seconds) / len(STAGES)
    for stage, line in STAGES:
        print("[core] stage: " + stage, flush=True)
        print(line, flush=True)
        time.sleep(pause)
    if args.fail_start:
        print("[core] error: the gateway could not start (development switch start-fails)", flush=True)
        return 1
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("[core] stage: ready", flush=True)
    print("[core] gateway listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    threading.Thread(target=heartbeat, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
