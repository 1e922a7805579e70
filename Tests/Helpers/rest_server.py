#!/usr/bin/env python3
"""The cloud-servers REST service for the Rackspace tests: http.server over
TLS (--cert, --key) on 127.0.0.1 and a port the system chooses, printed as
"PORT n". Every request is printed as "REQUEST hex", byte for byte as it
arrived (the two line ends the client sends after a body included); a
failed handshake as "HANDSHAKE FAILED reason". Each reply closes its
connection.

  GET /v1.0                  authentication: 204 with the management URL
                             https://127.0.0.1:PORT/v1.0/acct and the tokens
                             of --token-file, or 401 for the user "refused"
  .../servers/NNN            status NNN, the body naming it
  .../servers/noreply        the connection closes without a reply
  .../servers/slowA          waits until slowB has arrived, then 200 "A"
  .../servers/slowB          200 "B" at once
  anything else              200 with the path in the body
"""
import argparse
import http.server
import socket
import ssl
import sys
import threading


def say(line):
    print(line, flush=True)


class Recorder:
    """Reads through the connection's file and keeps every byte read."""

    def __init__(self, stream):
        self.stream = stream
        self.data = b""

    def readline(self, limit=-1):
        line = self.stream.readline(limit)
        self.data += line
        return line

    def read(self, size=-1):
        data = self.stream.read(size)
        self.data += data
        return data

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    slow_b_arrived = threading.Event()

    def setup(self):
        super().setup()
        self.rfile = Recorder(self.rfile)

    def log_message(self, *arguments):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > 0:
            self.rfile.read(length)
            self.rfile.read(2)  # the client's "\n\n" after the body
        say("REQUEST %s" % self.rfile.data.hex())
        path = self.path
        server = self.server
        if path == "/v1.0":
            if self.headers.get("X-Auth-User") == "refused":
                self.reply(401, b"<unauthorized/>")
                return
            base = "https://127.0.0.1:%d" % server.server_address[1]
            self.reply(204, headers=(
                ("X-Server-Management-Url", base + "/v1.0/acct"),
                ("X-Storage-Url", base + "/storage/acct"),
                ("X-CDN-Management-Url", base + "/cdn/acct"),
                ("X-Auth-Token", server.token),
                ("X-Storage-Token", server.storage_token)))
            return
        last = path.rsplit("/", 1)[-1]
        if last == "noreply":
            self.close_connection = True
            return
        if last == "slowA":
            Handler.slow_b_arrived.wait(30)
            self.reply(200, b"A")
            return
        if last == "slowB":
            Handler.slow_b_arrived.set()
            self.reply(200, b"B")
            return
        if last.isdigit():
            status = int(last)
            self.reply(status, b"" if status == 204 else ("<status code='%d'/>" % status).encode())
            return
        self.reply(200, ("<ok path='%s'/>" % path).encode())

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        connection, address = self.socket.accept()
        try:
            return self.context.wrap_socket(connection, server_side=True), address
        except (ssl.SSLError, OSError) as error:
            say("HANDSHAKE FAILED %s" % error)
            connection.close()
            raise OSError("handshake failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--token-file", required=True)
    arguments = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(arguments.cert, arguments.key)
    with open(arguments.token_file) as f:
        server.token = f.read().strip()
    server.storage_token = server.token[::-1]
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
