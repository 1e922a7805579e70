#!/usr/bin/env python3
"""A UDP sink for the announced-address test.

Listens on 0.0.0.0 (a port of the system's choosing, written to PORT_FILE)
and logs one line "to ADDRESS" for every datagram, ADDRESS being the
127.0.x.y it was sent to. At first it answers nothing. Once every address it
has heard of has been sent a second request (a connection attempt repeats
its first request after 500 ms), it logs "held N", N being those addresses,
refuses those attempts, and from then on every request, with
ID_NO_FREE_INCOMING_CONNECTIONS sent from the address the request went to,
which ends that attempt.

usage: announcement_sink.py PORT_FILE LOG_FILE
"""
import os
import socket
import struct
import sys

ID_OPEN_CONNECTION_REQUEST_1 = 5
ID_NO_FREE_INCOMING_CONNECTIONS = 20
MAGIC = bytes([0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
               0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78])
SINK_GUID = struct.pack(">Q", 0x51A4)
# Linux's value; older Pythons do not name it.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def main():
    port_file, log_file = sys.argv[1], sys.argv[2]
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sink.bind(("0.0.0.0", 0))
    log = open(log_file, "w", buffering=1)
    temporary = port_file + ".new"
    with open(temporary, "w") as out:
        out.write("%d\n" % sink.getsockname()[1])
    os.replace(temporary, port_file)

    requests = {}
    refusing = False
    while True:
        data, ancillary, _, sender = sink.recvmsg(2048, socket.CMSG_SPACE(12))
        destination = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                destination = value[8:12]  # in_pktinfo.ipi_addr
        if destination is None:
            continue
        address = socket.inet_ntoa(destination)
        log.write("to %s\n" % address)
        if not data or data[0] != ID_OPEN_CONNECTION_REQUEST_1:
            continue
        requests[address] = requests.get(address, 0) + 1
        if refusing:
            refuse(sink, destination, sender)
        elif all(count >= 2 for count in requests.values()):
            refusing = True
            log.write("held %d\n" % len(requests))
            for held in requests:
                refuse(sink, socket.inet_aton(held), sender)


def refuse(sink, destination, sender):
    """Answers from the address the request went to, as that system would."""
    refusal = bytes([ID_NO_FREE_INCOMING_CONNECTIONS]) + MAGIC + SINK_GUID
    source = struct.pack("@i4s4s", 0, destination, bytes(4))
    sink.sendmsg([refusal], [(socket.IPPROTO_IP, IP_PKTINFO, source)], 0, sender)


if __name__ == "__main__":
    main()
