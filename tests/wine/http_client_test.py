#!/usr/bin/env python3
"""The dialog's HTTP client (WinHTTP) under Wine, through http-check.exe,
against a local server that answers in every way the client must handle:
the work notifications of each kind of body, redirects and error statuses
that still deliver their body and then fail, broken transfers, cookies kept
in memory, and the request headers. (Time limits are not tested here: Wine's
WinHTTP waits for a late answer even with its default limits.)

    http_client_test.py HTTP_CHECK_EXE
"""

import http.server
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from servers import free_port  # noqa: E402
from winebox import WineBox, missing_tools, windows_path  # noqa: E402
from checks import check, summary  # noqa: E402

ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
USER_AGENT = "Mozilla/3.0 (compatible; Indy Library)"

seen_headers = []




class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        # In small pieces: the client must gather full blocks itself.
        for start in range(0, len(body), 10000):
            self.wfile.write(body[start:start + 10000])
            self.wfile.flush()

    def do_GET(self):
        seen_headers.append((self.path, dict(self.headers.items())))
        body = bytes(100000)
        if self.path == "/plain":
            self.reply(200, body)
        elif self.path == "/exact":
            self.reply(200, bytes(65536))
        elif self.path == "/empty":
            self.reply(200, b"")
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, 70000, 7000):
                self.wfile.write(b"%x\r\n" % 7000 + bytes(7000) + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/until-close":
            self.reply(200, bytes(40000), headers=[("Connection", "close")], length=False)
            self.close_connection = True
        elif self.path == "/redirect":
            self.reply(302, b"moved here", headers=[("Location", "/plain")])
        elif self.path == "/missing":
            self.reply(404, bytes(500))
        elif self.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(bytes(50000))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif self.path == "/set-cookie":
            self.reply(200, b"x", headers=[("Set-Cookie", "sondar_session=42; Path=/")])
        else:
            self.reply(200, b"x")


def run_check(box, exe, urls):
    result = box.run(["wine", windows_path(exe), *urls], timeout=300)
    return result.stdout.decode().replace("\r\n", "\n").splitlines()


def main(exe):
    if missing_tools(display=False):
        print(f"SKIP: not found: {' '.join(missing_tools(display=False))}")
        return 77
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        with WineBox(display=False) as box:
            cases = [
                ("/plain", ["begin 100000", "work 32768", "work 65536", "work 98304", "work 100000", "end",
                            "ok 100000"], "a declared length: a notification per full block and the remainder"),
                ("/exact", ["begin 65536", "work 32768", "work 65536", "end", "ok 65536"],
                 "a body of whole blocks has no remainder notification"),
                ("/empty", ["ok 0"], "a declared length of 0 gives no notifications"),
                ("/chunked", ["begin 0", "work 32768", "work 65536", "work 70000", "end", "ok 70000"],
                 "a chunked body declares no length (begin 0)"),
                ("/until-close", ["begin 0", "work 32768", "work 40000", "end", "ok 40000"],
                 "a body that ends with the connection declares no length"),
                ("/redirect", ["begin 10", "work 10", "end", "failed 10"],
                 "a redirect is not followed: its body is read, then it fails"),
                ("/missing", ["begin 500", "work 500", "end", "failed 500"],
                 "an error status: its body is read, then it fails"),
                ("/short", None, "a connection that breaks before the declared length fails after work-end"),
                (f"http://127.0.0.1:{free_port()}/", ["failed 0"], "a refused connection fails without notifications"),
            ]
            urls = [path if path.startswith("http") else base + path for path, _, _ in cases]
            lines = run_check(box, exe, urls)
            # Split the output at the outcome lines, one group per URL.
            groups, group = [], []
            for line in lines:
                group.append(line)
                if line.startswith(("ok ", "failed ")):
                    groups.append(group)
                    group = []
            check(len(groups) == len(cases), f"one outcome per URL ({len(groups)} of {len(cases)})", lines)
            for (path, expected, what), got in zip(cases, groups):
                if expected is None:  # how much arrives before the break varies
                    ok = (got[0] == "begin 100000" and got[-2:] == ["end", got[-1]] and got[-1].startswith("failed ")
                          and "work 100000" not in got)
                    check(ok, what, got)
                else:
                    check(got == expected, what, f"expected {expected}\n got      {got}")

            requests = [headers for path, headers in seen_headers if path == "/plain"]
            check(requests and requests[0].get("Accept") == ACCEPT, "the request sends the Accept header",
                  requests[:1])
            check(requests and requests[0].get("User-Agent") == USER_AGENT, "the request sends the User-Agent")
            check(len(requests) == 1, "the redirect to /plain was not followed")

            run_check(box, exe, [base + "/set-cookie", base + "/echo", base + "/echo"])
            cookies = [headers.get("Cookie", "") for path, headers in seen_headers if path == "/echo"]
            check(cookies == ["sondar_session=42", "sondar_session=42"],
                  "a cookie the server set goes with the later requests of the same client", cookies)
    finally:
        server.shutdown()
        server.server_close()
    return summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
