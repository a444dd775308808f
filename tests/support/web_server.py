"""The web server of the dialog tests' speed test (Windows dialog under Wine,
GTK dialog under Xvfb), in this process or on its own (`serve`, for the
network test bed's server)."""

import http.server
import signal
import sys
import threading
import time


class SpeedTestServer:
    """Serves one file of `size` bytes at `path` with a declared length, and
    sets a session cookie; records the request headers it saw. The body goes
    out in 64 KiB pieces `pause` seconds apart, so that a download lasts long
    enough to be watched."""

    def __init__(self, host, port, path, size, pause=0.02):
        body = bytes(range(256)) * (size // 256) + bytes(size % 256)
        self.requests = []
        self.completed = 0  # bodies sent whole
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append((self.path, dict(self.headers.items())))
                if self.path != path:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Set-Cookie", "sondar_session=1; Path=/")
                self.end_headers()
                for start in range(0, len(body), 65536):
                    self.wfile.write(body[start:start + 65536])
                    self.wfile.flush()
                    time.sleep(pause)
                server.completed += 1

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def serve_main(argv):
    """web_server.py serve HOST PORT PATH SIZE: runs the speed-test server until
    SIGTERM, printing each request's headers as one JSON line."""
    import json
    host, port, path, size = argv[0], int(argv[1]), argv[2], int(argv[3])
    server = SpeedTestServer(host, port, path, size)
    print("serving", flush=True)
    printed = 0
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.is_set():
        while printed < len(server.requests):
            print(json.dumps(server.requests[printed]), flush=True)
            printed += 1
        stop.wait(0.1)
    server.stop()


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve_main(sys.argv[2:])
    else:
        sys.exit("usage: web_server.py serve HOST PORT PATH SIZE")
