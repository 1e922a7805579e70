#!/usr/bin/env python3
"""A TLS server for the TCP interface's tests, on 127.0.0.1 and a port the
system chooses, printed as "PORT n". For every connection it prints what it
saw, one line each:

  FIRST BYTE b      the first byte the client sent (22 starts a TLS handshake;
                    anything else would be plaintext)
  HANDSHAKE OK | HANDSHAKE FAILED reason
  RECEIVED n        application bytes received, when the connection ends

Modes: echo (send every byte back), close-after N (read N bytes, then close
while the client is still writing).
"""
import argparse
import socket
import ssl
import sys
import threading


def say(line):
    print(line, flush=True)


def serve(connection, context, mode, limit):
    with connection:
        try:
            first = connection.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        say("FIRST BYTE %d" % (first[0] if first else -1))
        try:
            tls = context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError) as error:
            say("HANDSHAKE FAILED %s" % error)
            return
        say("HANDSHAKE OK")
        received = 0
        with tls:
            try:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    received += len(data)
                    if mode == "echo":
                        tls.sendall(data)
                    elif mode == "close-after" and received >= limit:
                        break
            except (ssl.SSLError, OSError):
                pass
        say("RECEIVED %d" % received)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=["echo", "close-after"], default="echo")
    parser.add_argument("--limit", type=int, default=65536)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, context, arguments.mode, arguments.limit),
                         daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
