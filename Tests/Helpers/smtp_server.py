#!/usr/bin/python3
"""A stock aiosmtpd mail server for the e-mail tests, on 127.0.0.1 and a port
chosen free just before, printed as "PORT n" once it accepts. Run it with
/usr/bin/python3: Debian's aiosmtpd imports only there.

Every accepted message is printed as one JSON line, its texts in hex so that
every byte survives:

  {"event": "message", "from": HEX, "to": [HEX...], "content": HEX,
   "subject": HEX, "headers": [HEX...], "parts": [{"filename": HEX|null,
   "headers": [HEX...], "payload": HEX}...]}

"content" is the message as the server stored it; "parts" are what Python's
e-mail parser makes of it (the payloads decoded).

With --cert and --key the server offers STARTTLS and requires AUTH, which it
accepts only inside TLS, for --user with the password in --password-file;
each attempt is printed as {"event": "auth", "login": HEX, "success": BOOL}
(never the password).
"""
import argparse
import email
import email.policy
import json
import queue
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


# Lines are written by a thread of their own: a long one fills the pipe to
# the test, which reads it only after the server has answered.
lines = queue.Queue()


def write_lines():
    while True:
        print(lines.get(), flush=True)


def say(record):
    lines.put(json.dumps(record))


def hexed(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return data.hex()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or envelope.content
        message = email.message_from_bytes(content, policy=email.policy.compat32)
        parts = []
        for part in message.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            parts.append({
                "filename": hexed(part.get_filename()) if part.get_filename() is not None else None,
                "headers": [hexed("%s: %s" % item) for item in part.items()],
                "payload": payload.hex(),
            })
        say({
            "event": "message",
            "from": hexed(envelope.mail_from),
            "to": [hexed(address) for address in envelope.rcpt_tos],
            "content": content.hex(),
            "subject": hexed(message.get("Subject", "")),
            "headers": [hexed("%s: %s" % item) for item in message.items()],
            "parts": parts,
        })
        return "250 OK"


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, "login", b"") or b""
        secret = getattr(auth_data, "password", b"") or b""
        success = mechanism == "PLAIN" and login == user and secret == password
        say({"event": "auth", "login": login.hex(), "success": success})
        # Not handled: the server itself answers 535 to a failure.
        return AuthResult(success=success, handled=False)
    return authenticate


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password-file")
    arguments = parser.parse_args()

    threading.Thread(target=write_lines, daemon=True).start()
    options = {"server_hostname": "kelvor-test", "hostname": "127.0.0.1"}
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
        with open(arguments.password_file, "rb") as f:
            password = f.read().strip(b"\r\n")
        options.update(tls_context=context, require_starttls=True, auth_required=True, auth_require_tls=True,
                       authenticator=authenticator_for(arguments.user.encode(), password))
    # The port was free a moment ago; a few tries cover one taken meanwhile.
    for _ in range(5):
        port = free_port()
        controller = Controller(Handler(), port=port, **options)
        try:
            controller.start()
        except Exception as error:
            last = error
            continue
        print("PORT %d" % port, flush=True)
        threading.Event().wait()
    print("could not start: %s" % last, flush=True)
    sys.exit(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
