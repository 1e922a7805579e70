#!/usr/bin/env python3
"""A mail server that plays a script, for the replies no stock server gives:
split replies, garbled ones, silence, a close at a chosen point. On
127.0.0.1 and a port the system chooses, printed as "PORT n"; each
connection plays the whole script, one step per argument:

  send:TEXT    send TEXT (backslash escapes such as \\r\\n are read)
  pause:MS     wait MS milliseconds (to split a reply into two sends)
  line         read one line from the client
  data         read lines up to the one that is a single dot
  close        close the connection
  hang         keep the connection open and send nothing more

Every line the client sent is printed as "LINE hex"; "CLOSED" follows when
the client has closed (or the script closed).
"""
import argparse
import socket
import sys
import threading
import time


def say(line):
    print(line, flush=True)


class Client:
    def __init__(self, connection):
        self.connection = connection
        self.pending = b""

    def read_line(self):
        while b"\n" not in self.pending:
            data = self.connection.recv(65536)
            if not data:
                return None
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        say("LINE %s" % (line + b"\n").hex())
        return line


def play(connection, steps):
    client = Client(connection)
    with connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for step in steps:
                kind, _, value = step.partition(":")
                if kind == "send":
                    connection.sendall(value.encode("latin-1").decode("unicode_escape").encode("latin-1"))
                elif kind == "pause":
                    time.sleep(int(value) / 1000.0)
                elif kind == "line":
                    if client.read_line() is None:
                        break
                elif kind == "data":
                    while True:
                        line = client.read_line()
                        if line is None or line.rstrip(b"\r") == b".":
                            break
                elif kind == "close":
                    break
                elif kind == "hang":
                    while connection.recv(65536):
                        pass
                    break
            else:
                # The script is over: read what else comes until the client closes.
                while client.read_line() is not None:
                    pass
        except OSError:
            pass
    say("CLOSED")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("steps", nargs="+")
    arguments = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=play, args=(connection, arguments.steps), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
