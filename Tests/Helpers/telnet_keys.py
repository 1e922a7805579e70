#!/usr/bin/env python3
"""A telnet user typing one key at a time, for the console tests.

usage: telnet_keys.py PORT [--bind-port P] [--reset] STEP...

Connects to 127.0.0.1:PORT with TCP_NODELAY (from local port P when given)
and prints "PORT <local port>". Each STEP is HEX:N: the bytes HEX go out in
one write, then the client reads until N more bytes have arrived, so that
the server has taken the write before the next one leaves (wait:N reads
without writing). Prints "BYTES <hex of every byte received>" at the end,
closing with a reset (SO_LINGER 0) when --reset is given, so the local port
is free again at once. Exits 1, printing what came, when an answer does not
arrive within 30 s.
"""
import socket
import struct
import sys
import time


def main():
    args = sys.argv[1:]
    port = int(args.pop(0))
    bind_port = 0
    reset = False
    steps = []
    while args:
        arg = args.pop(0)
        if arg == "--bind-port":
            bind_port = int(args.pop(0))
        elif arg == "--reset":
            reset = True
        else:
            steps.append(arg)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind(("127.0.0.1", bind_port))
    sock.connect(("127.0.0.1", port))
    print("PORT %d" % sock.getsockname()[1], flush=True)

    received = bytearray()
    for step in steps:
        keys, count = step.split(":")
        if keys != "wait":
            sock.sendall(bytes.fromhex(keys))
        wanted = len(received) + int(count)
        deadline = time.monotonic() + 30
        while len(received) < wanted:
            left = deadline - time.monotonic()
            if left <= 0:
                print("TIMEOUT after %s" % received.hex(), flush=True)
                return 1
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                print("CLOSED after %s" % received.hex(), flush=True)
                return 1
            received += chunk

    print("BYTES %s" % received.hex(), flush=True)
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
