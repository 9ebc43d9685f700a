#!/usr/bin/env python3
"""Holds many idle keep-alive connections to a local HTTP server, for bench/idle-connections.

    idle_clients.py PORT COUNT [HEADER_BYTES]

Opens COUNT connections to 127.0.0.1:PORT and prints "open"; on a line on standard input sends
one GET /health on every connection (with an X-Pad header of HEADER_BYTES bytes, when given),
reads every answer and prints "served"; at the end of
standard input closes them all. Every step is bounded in time; a failure ends the process with a
message and status 1.
"""
import socket
import sys
import time

TIMEOUT = 30  # seconds for any one step


def fail(message):
    print("idle_clients: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    pad = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conns.append(s)
    print("open", flush=True)

    if not sys.stdin.readline():
        return
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if pad:
        request += b"X-Pad: " + b"p" * pad + b"\r\n"
    request += b"\r\n"
    for s in conns:
        s.sendall(request)
    deadline = time.monotonic() + TIMEOUT
    for s in conns:
        answer = b""
        while b"\r\n\r\n" not in answer or not answer_complete(answer):
            if time.monotonic() > deadline:
                fail("the answers did not all come within %d s" % TIMEOUT)
            chunk = s.recv(4096)
            if not chunk:
                fail("a connection was closed before its answer")
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 200"):
            fail("unexpected answer: %r" % answer[:80])
    print("served", flush=True)

    sys.stdin.read()
    for s in conns:
        s.close()


def answer_complete(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


if __name__ == "__main__":
    main()
