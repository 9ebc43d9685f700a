#!/usr/bin/env python3
"""Clients that send most of a header block and never end it, for bench/abandoned-headers.

    abandoned_headers.py PORT COUNT HEADER_BYTES

Opens COUNT connections to 127.0.0.1:PORT one after another, sends on each a request line and an
X-Pad field of HEADER_BYTES bytes without the blank line that would end the block, and prints
"sent"; at the end of standard input closes them all and prints "closed". Every send is bounded in time; a failure to connect ends the process
with a message and status 1.
"""
import socket
import sys

TIMEOUT = 30  # seconds for any one connection's sending


def main():
    port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    block = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * size
    conns = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        except OSError as e:
            print("abandoned_headers: connecting failed: %s" % e, file=sys.stderr, flush=True)
            sys.exit(1)
        try:
            s.sendall(block)
        except OSError:  # closed by the server while sending (reset, broken pipe) or too slow
            pass
        conns.append(s)
    print("sent", flush=True)
    sys.stdin.readline()
    for s in conns:
        s.close()
    print("closed", flush=True)


main()
