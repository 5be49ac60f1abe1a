#!/usr/bin/env python3
"""HTTP(S) server for the installer's tests, on 127.0.0.1 and a free port.

Prints "PORT <n>" once it listens, "REQ <method> <path>" for every request
and "AUTH <path> <user:password>" for every request that carried basic
authentication credentials.
It ends when its standard input closes (the test process went away; not with
--detached) or after --lifetime seconds, so that it can never outlive a test
run.

Routes (NAME is a file below --root):
  /files/NAME          200 with Content-Length
  /status/CODE         that status with a small HTML page
  /redirect/CODE?to=U  that status with Location: U
  /loop                302 with Location: /loop, for ever
  /short/NAME          Content-Length of the whole file, half of it, then close
  /chunked/NAME        the whole file, chunked
  /cut/NAME            no length, half of the file, then close
  /stall               headers and a few bytes, then silence
  /slow/NAME?ms=T      the whole file with Content-Length, spread over T ms
                       (&bytes=B: in pieces of B bytes, not in 50 pieces)
  /badgzip             a body said to be gzip-encoded that is not
  /credentialed/CODE?to=U
                       like /redirect, with the credentials other:Hidden9 put
                       into U
  /private/NAME        like /files/NAME for the credentials player:S3cr3t
                       (basic authentication), otherwise 401 and a challenge
"""

import argparse
import base64
import binascii
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def body_of(self, name):
        path = os.path.join(self.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        print(f"REQ GET {self.path}", flush=True)
        credentials = self.credentials()
        if credentials is not None:
            print(f"AUTH {self.path} {credentials}", flush=True)
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/", 1)
        route, arg = parts[0], parts[1] if len(parts) > 1 else ""
        try:
            getattr(self, "route_" + route)(arg, parse_qs(url.query))
        except (BrokenPipeError, ConnectionResetError):
            pass
        except (AttributeError, FileNotFoundError):
            self.send_plain(404, b"<html><body>Not Found</body></html>")

    def credentials(self):
        scheme, _, value = self.headers.get("Authorization", "").partition(" ")
        if scheme.lower() != "basic":
            return None
        try:
            return base64.b64decode(value, validate=True).decode("utf-8", "replace")
        except (binascii.Error, ValueError):
            return None

    def send_plain(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def route_files(self, name, _query):
        body = self.body_of(name)
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route_private(self, name, query):
        if self.credentials() != "player:S3cr3t":
            self.send_plain(401, b"<html><body>Unauthorized</body></html>",
                            [("WWW-Authenticate", 'Basic realm="Quorvane packs"')])
            return
        self.route_files(name, query)

    def route_credentialed(self, code, query):
        scheme, _, rest = query["to"][0].partition("://")
        self.send_plain(int(code), b"", [("Location", f"{scheme}://other:Hidden9@{rest}")])

    def route_status(self, code, _query):
        self.send_plain(int(code), f"<html><body>status {code}</body></html>".encode())

    def route_redirect(self, code, query):
        self.send_plain(int(code), b"", [("Location", query["to"][0])])

    def route_loop(self, _arg, _query):
        self.send_plain(302, b"", [("Location", "/loop")])

    def route_short(self, name, _query):
        body = self.body_of(name)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def route_chunked(self, name, _query):
        body = self.body_of(name)
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        step = max(1, len(body) // 4)
        for i in range(0, len(body), step):
            piece = body[i : i + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def route_cut(self, name, _query):
        body = self.body_of(name)
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def route_slow(self, name, query):
        body = self.body_of(name)
        seconds = float(query.get("ms", ["1000"])[0]) / 1000
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        pieces = 50
        step = max(1, len(body) // pieces)
        if "bytes" in query:
            step = max(1, int(query["bytes"][0]))
            pieces = max(1, -(-len(body) // step))
        for i in range(0, len(body), step):
            self.wfile.write(body[i : i + step])
            self.wfile.flush()
            time.sleep(seconds / pieces)

    def route_badgzip(self, _arg, _query):
        body = b"\x1f\x8b\x08\x00" + b"not really gzip" * 100
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route_stall(self, _arg, _query):
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"PK")
        self.wfile.flush()
        time.sleep(30)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up mid-transfer are part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--detached", action="store_true", help="do not watch standard input")
    args = parser.parse_args()

    Handler.root = args.root
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    if not args.detached:
        threading.Thread(target=watch_parent, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
