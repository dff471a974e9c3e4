#!/usr/bin/python3
"""Test-only HTTP(S) peer of the notification tests: a webhook receiver, or a stand-in for the
Telegram Bot API (--telegram).

  http_peer.py --bind ADDR --port P --dir D [--cert C --key K] [--telegram]

Every request is written to D/<n> as the request line, the headers as received, a blank line
and the body bytes (n counts from 0 over all requests of this server).

Webhook answers by the first path segment: /204 -> 204, /500 -> 500, /302 -> 302 with a
Location header, anything else 200.

Telegram answers by the bot token of /bot<token>/sendMessage: "ok" -> 200 {"ok":true,...},
"rejected" -> 400 {"ok":false,"description":"Bad Request: chat not found"}, "nodesc" -> 400
{"ok":false}, "html" -> 502 with an HTML page.
"""
import argparse
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counter = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with lock:
            n = counter[0]
            counter[0] += 1
        raw = self.requestline.encode("latin-1") + b"\r\n"
        for name, value in self.headers.items():
            raw += name.encode("latin-1") + b": " + value.encode("latin-1") + b"\r\n"
        raw += b"\r\n" + body
        tmp = os.path.join(args.dir, ".%d" % n)
        with open(tmp, "wb") as f:
            f.write(raw)
        os.rename(tmp, os.path.join(args.dir, str(n)))

    def answer(self, status, body=b"", content_type="text/plain", extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        self.record(body)
        path = self.path.split("?", 1)[0]
        if args.telegram:
            token = path.split("/")[1][3:] if path.startswith("/bot") else ""
            if token == "ok":
                self.answer(200, json.dumps({"ok": True, "result": {"message_id": 1}}).encode(), "application/json")
            elif token == "rejected":
                self.answer(400, b'{"ok":false,"error_code":400,"description":"Bad Request: chat not found"}',
                            "application/json")
            elif token == "nodesc":
                self.answer(400, b'{"ok":false}', "application/json")
            else:
                self.answer(502, b"<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html")
            return
        first = path.split("/")[1] if path.count("/") >= 1 else ""
        if first == "204":
            self.answer(204)
        elif first == "500":
            self.answer(500, b"receiver failed")
        elif first == "302":
            self.answer(302, b"", extra=[("Location", "http://198.51.100.1:58080/204/redirected")])
        else:
            self.answer(200, b"ok")


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--telegram", action="store_true")
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
