#!/usr/bin/env python3
"""A TLS-intercepting middlebox of our own, for the test bed's router: it
ends the client's TLS with a certificate from its own CA, opens TLS of its
own to the real server and relays the bytes, optionally rewriting the
client's address in the Via and Contact lines of the request on the way
(an ALG inside TLS interception).

Usage: tls_middlebox.py LISTEN_PORT SERVER_IP SERVER_PORT WORKDIR [--rewrite FROM TO]
Prints "ready" once it listens; runs until killed.
"""
import os
import select
import socket
import ssl
import subprocess
import sys
import threading


def make_certificate(workdir):
    """Its own CA, and a certificate for the server's name signed by it."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=workdir)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Middlebox Inspection CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=mirror.test", "-keyout", "leaf.key", "-out", "leaf.csr")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-out", "leaf.pem")
    with open(os.path.join(workdir, "chain.pem"), "w") as out:
        for name in ("leaf.pem", "ca.pem"):
            out.write(open(os.path.join(workdir, name)).read())
    return os.path.join(workdir, "chain.pem"), os.path.join(workdir, "leaf.key")


def rewrite_head(head, old, new):
    lines = head.split(b"\r\n")
    for i, line in enumerate(lines):
        if line.lower().startswith((b"via:", b"contact:")):
            lines[i] = line.replace(old, new)
    return b"\r\n".join(lines)


def relay(client, server_addr, rewrite):
    upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream_ctx.check_hostname = False
    upstream_ctx.verify_mode = ssl.CERT_NONE
    try:
        upstream = upstream_ctx.wrap_socket(socket.create_connection(server_addr, timeout=5))
        head, in_head = b"", True
        while True:
            ready, _, _ = select.select([client, upstream], [], [], 10)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                if s is upstream:
                    client.sendall(data)
                elif in_head:
                    head += data
                    if b"\r\n\r\n" in head:
                        end = head.index(b"\r\n\r\n")
                        first = head[:end]
                        if rewrite:
                            first = rewrite_head(first, *rewrite)
                        upstream.sendall(first + head[end:])
                        in_head = False
                else:
                    upstream.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        client.close()


def main():
    if len(sys.argv) not in (5, 8):
        sys.exit(__doc__)
    port, server_ip, server_port, workdir = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rewrite = (sys.argv[6].encode(), sys.argv[7].encode()) if len(sys.argv) == 8 else None
    chain, key = make_certificate(workdir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    listener = socket.create_server(("0.0.0.0", port))
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        threading.Thread(target=relay, args=(tls, (server_ip, server_port), rewrite), daemon=True).start()


if __name__ == "__main__":
    main()
