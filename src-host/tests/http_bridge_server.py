#!/usr/bin/env python3
"""A small HTTPS server for the http bridge's tests.

Usage: http_bridge_server.py CERT KEY [PORT]. Prints the port it listens on, serves until
its standard input closes:
  /echo        the request as JSON: method, path, headers (pairs), body
  /set-cookie  sets a Secure, HttpOnly cookie
  /bytes?n=N   N bytes, byte i being i % 251
  /slow        answers only after a long wait (for cancellation)
  /stall       sends the head and the first bytes of a longer body (chunked with ?chunked=1,
               gzip-encoded with ?gzip=1),
               then nothing more
  /digest      the request's method, body length and SHA-256 as JSON
  /redirect?to=URL&code=N  status N (302 without) to URL (/echo without)
  /status?code=N  status N (401 with a Bearer challenge), no body for 204
  /connections the number of connections accepted so far
"""
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif url.path == "/set-cookie":
            self._send(200, b"ok", [("Set-Cookie", "lunaro_test=kept; Path=/; Secure; HttpOnly; Max-Age=3600")])
        elif url.path == "/bytes":
            n = int(parse_qs(url.query).get("n", ["0"])[0])
            self._send(200, bytes(i % 251 for i in range(n)), [("Content-Type", "application/octet-stream")])
        elif url.path == "/stall":
            self.send_response(200)
            query = parse_qs(url.query)
            if query.get("gzip"):
                part = zlib.compressobj(wbits=31)
                data = part.compress(b"x" * 1000) + part.flush(zlib.Z_SYNC_FLUSH)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            elif query.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"a\r\n" + b"x" * 10 + b"\r\n")
            else:
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(120)
        elif url.path == "/digest":
            out = {"method": self.command, "length": len(body), "sha256": hashlib.sha256(body).hexdigest()}
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif url.path == "/slow":
            time.sleep(120)
            self._send(200, b"late")
        elif url.path == "/status":
            code = int(parse_qs(url.query).get("code", ["200"])[0])
            headers = [("WWW-Authenticate", 'Bearer error="invalid_token"')] if code == 401 else []
            if code == 204:
                self.send_response(204)
                self.end_headers()
            else:
                self._send(code, b'{"error":"x"}', headers)
        elif url.path == "/connections":
            self._send(200, str(Server.accepted).encode())
        elif url.path == "/redirect":
            query = parse_qs(url.query)
            code = int(query.get("code", ["302"])[0])
            self._send(code, b"", [("Location", query.get("to", ["/echo"])[0])])
        else:
            self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle


class Server(ThreadingHTTPServer):
    accepted = 0

    def get_request(self):
        request = super().get_request()
        Server.accepted += 1
        return request


def main():
    cert, key = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # The test holds our stdin; when it ends, however it ends, so do we.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
