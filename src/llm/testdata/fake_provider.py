#!/usr/bin/env python3
"""Test-only stand-in for chat-completion providers (OpenAI-compatible servers, GigaChat).

Listens on loopback (plain HTTP, or TLS with --cert/--key), records every request as it
arrived (request line, headers in order, body) and answers from a script the test writes:

  DIR/replies.json   {"/path": [{"status": 200, "body": "...", "body_hex": "...", "delay": 0.5}, ...]}

Each path has its own counter; the last reply of a path repeats once the list is used up.
Requests are written to DIR/requests/<n> (n counts all requests from 0). The chosen ports are
written to DIR/ports, one a line, once the server listens.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counters = {}
total = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with lock:
            n = total[0]
            total[0] += 1
            index = counters.get(path, 0)
            counters[path] = index + 1
        raw = self.requestline.encode("latin-1") + b"\r\n"
        for name, value in self.headers.items():
            raw += name.encode("latin-1") + b": " + value.encode("latin-1") + b"\r\n"
        raw += b"\r\n" + body
        os.makedirs(os.path.join(args.dir, "requests"), exist_ok=True)
        tmp = os.path.join(args.dir, "requests", ".%d" % n)
        with open(tmp, "wb") as f:
            f.write(raw)
        os.rename(tmp, os.path.join(args.dir, "requests", str(n)))

        try:
            with open(os.path.join(args.dir, "replies.json"), "rb") as f:
                script = json.load(f)
        except FileNotFoundError:
            script = {}
        replies = script.get(path) or [{"status": 404, "body": "no reply scripted for " + path}]
        reply = replies[min(index, len(replies) - 1)]
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if "body_hex" in reply:
            payload = bytes.fromhex(reply["body_hex"])
        else:
            payload = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", reply.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    global args
    args = parser.parse_args()
    ports = args.port or [0]
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    servers = []
    for port in ports:
        server = ThreadingHTTPServer((args.host, port), Handler)
        server.daemon_threads = True
        if context:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    tmp = os.path.join(args.dir, ".ports")
    with open(tmp, "w") as f:
        for s in servers:
            f.write("%d\n" % s.server_address[1])
    os.rename(tmp, os.path.join(args.dir, "ports"))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers[1:]]
    for t in threads:
        t.start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
