#!/usr/bin/python3
"""Test-only SMTP server (aiosmtpd) for the notification tests.

  smtp_server.py --port P --cert C --key K --dir D [--implicit-tls]

Without --implicit-tls the session starts in plain text and STARTTLS is required before
anything else; AUTH (user "notify", password "notify-pass") is required for MAIL. With
--implicit-tls the server speaks TLS from the first byte (SMTPS). Each accepted message is
written to D/<n>.eml as "MAIL FROM: ...", "RCPT TO: ...", "AUTH: <login or ->", a blank line,
then the message bytes as received.
"""
import argparse
import asyncio
import os
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

lock = threading.Lock()
counter = [0]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"notify" and auth_data.password == b"notify-pass"
    return AuthResult(success=ok, auth_data=auth_data)


class Handler:
    def __init__(self, directory):
        self.directory = directory

    async def handle_DATA(self, server, session, envelope):
        with lock:
            n = counter[0]
            counter[0] += 1
        data = getattr(session, "auth_data", None) if session.authenticated else None
        login = data.login if isinstance(data, LoginPassword) else None
        head = "MAIL FROM: %s\nRCPT TO: %s\nAUTH: %s\n\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos), login.decode() if isinstance(login, bytes) else "-")
        tmp = os.path.join(self.directory, ".%d" % n)
        with open(tmp, "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(tmp, os.path.join(self.directory, "%d.eml" % n))
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--implicit-tls", action="store_true")
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    if a.implicit_tls:
        c = Controller(Handler(a.dir), hostname="127.0.0.1", port=a.port, ssl_context=ctx,
                       authenticator=authenticator, auth_required=True)
    else:
        c = Controller(Handler(a.dir), hostname="127.0.0.1", port=a.port, tls_context=ctx, require_starttls=True,
                       authenticator=authenticator, auth_required=True)
    c.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
