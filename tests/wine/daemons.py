"""The local servers the Wine tests run against: the mirror daemon and a
small web server for the speed test. Both are stopped by PID."""

import http.server
import os
import re
import signal
import socket
import subprocess
import threading
import time


class MirrorDaemon:
    """kelvaro-daemon on address:port (port 0: a free one, read back)."""

    def __init__(self, daemon, address="127.0.0.1", port=0, log_path=None):
        self.log_path = log_path or os.devnull
        self.proc = subprocess.Popen([daemon, "--address", address, "--port", str(port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        line = self.proc.stdout.readline()
        match = re.match(r"listening on (\S+):(\d+)$", line.strip())
        if not match:
            self.stop()
            raise RuntimeError(f"kelvaro-daemon did not start: {line!r}")
        self.address, self.port = match.group(1), int(match.group(2))
        self.lines = []
        # One log line per probe; read in the background so the pipe never fills.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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


def free_port(kind=socket.SOCK_STREAM, address="127.0.0.1"):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def serve_main(argv):
    """daemons.py serve HOST PORT PATH SIZE: runs the speed-test server until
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
    import sys
    if len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve_main(sys.argv[2:])
    else:
        sys.exit("usage: daemons.py serve HOST PORT PATH SIZE")
