#!/usr/bin/env python3
"""A stand-in for the center's signed free-subscription exchange.

Serves HTTPS on 127.0.0.1 and answers the session POST and the payload GET
as the center does, written from the exchange's description with Python's
own hmac, hashlib and the cryptography package's AESGCM, so the client is
checked against a separate implementation. Every request is appended to the
log file as one JSON line (method, path, headers, body, whether its
signature verified). The mode file, read at each request, picks a fault:

  good              the exchange as it should be
  session-v2        session answer of version 2
  empty-token       session answer with an empty token
  long-token        session answer with a token of 513 bytes
  expired           session expiring at the current second
  payload-v2        payload answer of version 2
  wrong-alg         payload answer with alg A128GCM
  short-iv          payload nonce of 11 bytes
  tamper-text       one ciphertext byte flipped
  wrong-tag         one tag byte flipped
  other-aad         sealed for another canonical string
  redirect-session  302 to the same path for the session step
  redirect-payload  302 to the same path for the payload step
  oversize          a payload answer of more than 12 MiB

The payload of kind K is the file PAYLOAD.K when it exists, else PAYLOAD,
read at each request. POST .../client/devices/report (the device report)
is logged and answered with a success envelope.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PREFIX = "/api/client/free-subscriptions/secure/"
MAX_BODY = 12 << 20


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hmac256(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


class Center:
    def __init__(self, args):
        self.args = args
        self.client_key = unb64u(args.client_key)
        self.tokens = set()
        self.lock = threading.Lock()

    def payload(self, kind):
        path = self.args.payload + "." + kind
        if not os.path.exists(path):
            path = self.args.payload
        with open(path, "rb") as f:
            return f.read()

    def mode(self):
        try:
            with open(self.args.mode_file) as f:
                return f.read().strip() or "good"
        except FileNotFoundError:
            return "good"

    def log(self, entry):
        with self.lock, open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def canonical(self, method, path, headers, body):
        return "\n".join([
            self.args.version_label, method, path,
            headers.get("X-Korb-Time", ""), headers.get("X-Korb-Nonce", ""),
            headers.get("X-Korb-Session", ""), hashlib.sha256(body).hexdigest(),
        ])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    center = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        c = self.center
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        headers = {k: v for k, v in self.headers.items()}
        mode = c.mode()
        entry = {"method": method, "path": self.path, "headers": headers,
                 "body": body.decode(errors="replace"), "verified": False}
        if method == "POST" and self.path.endswith("/client/devices/report"):
            c.log(entry)
            return self.answer(200, {"code": 0, "message": "ok"})
        if not self.path.startswith(PREFIX):
            c.log(entry)
            return self.answer(404, {"error": "not found"})
        name = self.path[len(PREFIX):]
        session = name == "session"
        token = headers.get("X-Korb-Session", "")
        if session:
            signing = c.client_key
        else:
            with c.lock:
                known = token in c.tokens
            signing = hmac256(c.client_key, c.args.session_label.encode() + token.encode()) if known else None
        canonical = c.canonical(method, self.path, headers, body)
        ok = (signing is not None
              and headers.get("X-Korb-Key-ID") == c.args.key_id
              and abs(int(headers.get("X-Korb-Time", "0")) - time.time()) < 300
              and len(headers.get("X-Korb-Nonce", "")) == 32
              and hmac.compare_digest(b64u(hmac256(signing, canonical.encode())),
                                      headers.get("X-Korb-Signature", "")))
        entry["verified"] = ok
        c.log(entry)
        if not ok:
            return self.answer(401, {"error": "bad signature"})

        if mode == "redirect-session" and session or mode == "redirect-payload" and not session:
            return self.answer(302, b"", [("Location", self.path)])
        if session:
            if method != "POST" or body != b"{}":
                return self.answer(400, {"error": "bad session request"})
            tok = {"empty-token": "", "long-token": "t" * 513}.get(mode, secrets.token_hex(16))
            with c.lock:
                c.tokens.add(tok)
            now = int(time.time())
            return self.answer(200, {
                "version": 2 if mode == "session-v2" else 1,
                "token": tok,
                "expires_at": now if mode == "expired" else now + 300,
            })
        if method != "GET" or body:
            return self.answer(400, {"error": "bad payload request"})
        if mode == "oversize":
            return self.answer(200, {"v": 1, "alg": "A256GCM", "iv": "AAAAAAAAAAAAAAAA",
                                     "ciphertext": "A" * (MAX_BODY + 16)})
        response_key = hmac256(signing, c.args.response_label.encode())
        iv = os.urandom(11 if mode == "short-iv" else 12)
        aad = canonical
        if mode == "other-aad":
            aad = canonical.replace(headers["X-Korb-Nonce"], "0" * 32)
        sealed = bytearray(AESGCM(response_key).encrypt(iv if len(iv) == 12 else iv + b"\0", c.payload(name), aad.encode()))
        if mode == "tamper-text":
            sealed[0] ^= 1
        if mode == "wrong-tag":
            sealed[-1] ^= 1
        return self.answer(200, {
            "v": 2 if mode == "payload-v2" else 1,
            "alg": "A128GCM" if mode == "wrong-alg" else "A256GCM",
            "iv": b64u(iv),
            "ciphertext": b64u(bytes(sealed)),
        })

    def do_POST(self):
        self.handle_any("POST")

    def do_GET(self):
        self.handle_any("GET")


def main():
    p = argparse.ArgumentParser()
    for name in ("port", "cert", "key", "client-key", "key-id", "mode-file", "log", "payload",
                 "version-label", "session-label", "response-label"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    Handler.center = Center(args)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(args.port)), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
