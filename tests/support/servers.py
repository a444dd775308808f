"""Local servers for the test suites and benchmarks: anything that prints
"listening on ADDR:PORT" once ready (kelvaro-daemon, the probe's fault
server), started and stopped by its PID."""

import os
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from testbed_lib.listening import read_listening_line  # noqa: E402


def terminate(proc, timeout=10):
    """Ends a child we started: SIGTERM, then SIGKILL after timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class ListeningServer:
    """Runs argv until stop(); address and port are read from its first line,
    every later output line is kept in lines."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        listening = read_listening_line(line)
        if not listening:
            self.stop()
            raise RuntimeError(f"{argv[0]} did not start: {line!r}")
        self.address, self.port, _ = listening
        self.first_line = line.strip()
        self.lines = []
        # Read in the background so a chatty server never blocks on a full pipe.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        """Stops the server (SIGTERM, then SIGKILL after 10 s); answers its output after the first line."""
        terminate(self.proc)
        reader = getattr(self, "_reader", None)
        if reader:
            reader.join(timeout=5)
        return "\n".join(getattr(self, "lines", []))


class MirrorDaemon(ListeningServer):
    """kelvaro-daemon on address:port (port 0: a free one, read back)."""

    def __init__(self, daemon, address="127.0.0.1", port=0, args=()):
        super().__init__([daemon, "--address", address, "--port", str(port), *args])


def free_port(kind=socket.SOCK_STREAM, address="127.0.0.1"):
    """A port that was free a moment ago."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def free_port_for_both(address="127.0.0.1"):
    """A port that was free for both UDP and TCP a moment ago (for a server
    that listens on both, such as kelvaro-daemon or Kamailio)."""
    for _ in range(50):
        port = free_port(socket.SOCK_STREAM, address)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind((address, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no port free for both UDP and TCP")
