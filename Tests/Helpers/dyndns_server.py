#!/usr/bin/env python3
"""The two endpoints of a dynamic-DNS service for the DynDNS tests, on
127.0.0.1 and a port the system chooses, printed as "PORT n". Each request
is read up to its empty line and printed as "REQUEST hex".

  --role check     answers every request with --page (backslash escapes
                   read), then closes; with --silent it answers nothing, and
                   with --flood it goes on sending a fake update answer until
                   the client closes.
  --role update    looks the request's hostname up in --answers, a JSON
                   object of hostname -> {"reply": TEXT, "split": N,
                   "mode": "reply" | "silent" | "close"}: sends the reply (its
                   first N bytes, a pause, then the rest when split), stays
                   silent, or closes without a word. Over TLS with --cert and
                   --key ("HANDSHAKE FAILED reason" when a handshake fails).
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def say(line):
    print(line, flush=True)


def read_request(connection):
    data = b""
    while b"\n\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    say("REQUEST %s" % data.hex())
    return data


def wait_for_close(connection):
    try:
        while connection.recv(65536):
            pass
    except OSError:
        pass


def serve_check(connection, arguments):
    read_request(connection)
    if arguments.silent:
        wait_for_close(connection)
        return
    connection.sendall(arguments.page.encode("latin-1").decode("unicode_escape").encode("latin-1"))
    if arguments.flood:
        connection.settimeout(0.002)
        fake = b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nbadauth\r\n"
        try:
            while True:
                connection.sendall(fake)
                try:
                    if not connection.recv(65536):
                        return
                except socket.timeout:
                    pass
        except OSError:
            return


def serve_update(connection, answers):
    request = read_request(connection)
    first_line = request.split(b"\n", 1)[0].decode("latin-1")
    query = urllib.parse.urlparse(first_line.split(" ")[1] if " " in first_line else "").query
    hostname = urllib.parse.parse_qs(query).get("hostname", [""])[0]
    answer = answers.get(hostname, {"mode": "close"})
    mode = answer.get("mode", "reply")
    if mode == "silent":
        wait_for_close(connection)
        return
    if mode == "close":
        return
    reply = answer["reply"].encode("latin-1")
    split = answer.get("split", len(reply))
    connection.sendall(reply[:split])
    if split < len(reply):
        time.sleep(0.1)
        connection.sendall(reply[split:])


def handle(connection, arguments, answers, context):
    with connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if context is not None:
                try:
                    connection = context.wrap_socket(connection, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    say("HANDSHAKE FAILED %s" % error)
                    return
            if arguments.role == "check":
                serve_check(connection, arguments)
            else:
                serve_update(connection, answers)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["check", "update"], required=True)
    parser.add_argument("--page", default="")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--flood", action="store_true")
    parser.add_argument("--answers")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    arguments = parser.parse_args()
    answers = {}
    if arguments.answers:
        with open(arguments.answers) as f:
            answers = json.load(f)
    context = None
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection, arguments, answers, context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
