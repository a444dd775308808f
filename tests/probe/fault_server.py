#!/usr/bin/env python3
"""A scriptable stand-in for the mirror daemon, for the probe's failure paths.

Usage: fault_server.py MODE  -- listens on 127.0.0.1, UDP and TCP on one port,
prints "listening on 127.0.0.1:PORT" and serves until killed.
"""
import base64
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from mirror_wire import BODY_STATUS, HEAD_STATUS, SERVER_LINE, SOURCE_HEADER, source_value, status_line  # noqa: E402

MODES = {
    "silent",          # receive, never answer
    "no-server",       # responses without the Server header
    "server-case",     # "server: kelvarodaemon" in lower case
    "server-inside",   # the header text inside a longer line
    "length-case",     # "content-length:" in lower case, number on the next line
    "no-length",       # no Content-Length at all
    "tcp-close",       # UDP answers normally, TCP closes without answering
    "tcp-midline",     # UDP answers normally, TCP ends its stream in the middle of a header line
    "extra-lines",     # the mirror gains empty lines at its end
    "rewrite",         # the mirror has every 127.0.0.1 replaced, like a gateway would
    "huge-length",     # a first response announcing a 2 MiB body
    "junk-source",     # observed-source data that is malformed or oversized
    "diff-bomb",       # TCP: each part of the mirror near the probe's 1 MiB cap, garbled lines between the request's
}


def garbled(part, size):
    """`part`'s lines with distinct garbage lines between them, about `size` bytes in all."""
    lines = part.split(b"\r\n")
    per_gap = max(1, (size - len(part)) // (10 * len(lines)))
    out, n = [], 0
    for line in lines:
        out.append(line)
        for _ in range(per_gap):
            out.append(b"x%07d" % n)
            n += 1
    return b"\r\n".join(out)


def split(request):
    end = request.find(b"\r\n\r\n")
    return request[: end + 4], request[end + 4 :]


def responses(mode, request):
    head, body = split(request)
    if mode == "extra-lines":
        body += b"\r\n\r\n\r\n"
    if mode == "diff-bomb":
        # Base64 turns 3 bytes into 4: stay just under the 1 MiB the probe reads per part.
        head, body = garbled(head, 740 * 1024), garbled(body, 740 * 1024)
    if mode == "rewrite":
        head = head.replace(b"127.0.0.1", b"203.0.113.9")
        body = body.replace(b"127.0.0.1", b"203.0.113.9")
    out = []
    server = SERVER_LINE.rstrip("\r\n").encode()
    for status, part in ((HEAD_STATUS, head), (BODY_STATUS, body)):
        data = base64.b64encode(part)
        lines = [status_line(status)]
        if mode == "server-case":
            lines.append(server.lower())
        elif mode == "server-inside":
            lines.append(b"X-Note: our " + server + b" build 7")
        elif mode != "no-server":
            lines.append(server)
        if mode == "junk-source":
            lines.insert(1, b"Via: SIP/2.0/UDP x;rport=99999;received=" + b"1" * 5000)
            lines.append(f"{SOURCE_HEADER}: {source_value('udp', '300.1.1.1', 5060)}".encode())
        if mode == "length-case":
            lines.append(b"content-length:\r\n %d" % len(data))
        elif mode == "huge-length":
            lines.append(b"Content-Length: 2097152")
        elif mode != "no-length":
            lines.append(b"Content-Length: %d" % len(data))
        if mode == "no-length":
            data = b""
        out.append(b"\r\n".join(lines) + b"\r\n\r\n" + data)
    return out


def serve_udp(sock, mode):
    while True:
        data, peer = sock.recvfrom(65536)
        if mode == "silent":
            continue
        for r in responses(mode, data):
            sock.sendto(r, peer)


def serve_tcp_client(conn, mode):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, body = split(data)
        m = re.search(rb"Content-Length: *(\d+)", head, re.I)
        need = int(m.group(1)) if m else 0
        while len(body) < need:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk
        if mode == "tcp-close":
            return  # after reading the request, so the close is a clean FIN
        if mode == "tcp-midline":
            first = responses(mode, head + body)[0]
            conn.sendall(first[: first.index(b"Content-Length") + 9])
            conn.shutdown(socket.SHUT_WR)  # end of stream, while still reading
            conn.recv(1)
            return
        if mode == "silent":
            conn.recv(1)  # hold the connection until the probe gives up
            return
        conn.sendall(b"".join(responses(mode, head + body)))


def main():
    mode = sys.argv[1]
    if mode not in MODES:
        sys.exit("unknown mode " + mode)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    port = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    threading.Thread(target=serve_udp, args=(udp, mode), daemon=True).start()
    print("listening on 127.0.0.1:%d" % port, flush=True)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp_client, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
