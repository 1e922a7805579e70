#!/usr/bin/env python3
"""Connects to 127.0.0.1:PORT and sends "before", one byte of urgent
(out-of-band) data, then "after"; exits 0 once the server answers "done",
1 when the connection ends without it. The server must not take the urgent
byte for a lost connection."""
import socket
import sys


def main():
    port = int(sys.argv[1])
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(b"before")
        connection.send(b"!", socket.MSG_OOB)
        connection.sendall(b"after")
        answer = b""
        while b"done" not in answer:
            data = connection.recv(4096)
            if not data:
                return 1
            answer += data
    return 0


if __name__ == "__main__":
    sys.exit(main())
