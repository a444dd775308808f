"""Network namespaces of one bed, driven with ip(8): create, run in, end
the processes inside, remove. Every name is derived from the bed's ID, so
beds of other IDs (other engineers, other test runs) are never touched."""

import os
import re
import signal
import subprocess
import time

NETNS_DIR = "/run/netns"
ID_PATTERN = re.compile(r"[A-Za-z0-9_]{1,12}")
HOST_PATTERN = re.compile(r"[a-z][a-z0-9]*")


class BedError(Exception):
    """A step of building or using the bed failed; the text says which."""


def run(argv, input=None):
    """Runs argv to its end; a failure raises BedError with its error output."""
    r = subprocess.run(argv, input=input, capture_output=True, text=True)
    if r.returncode != 0:
        raise BedError("%s failed: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r.stdout


class Namespaces:
    """The namespaces sondar-ID-HOST of the bed ID."""

    def __init__(self, bed_id):
        if not ID_PATTERN.fullmatch(bed_id):
            raise BedError("TESTBED_ID must be 1-12 letters, digits or _ (got '%s')" % bed_id)
        self.id = bed_id
        # IDs hold no '-', so this prefix never matches another bed's names.
        self.prefix = "sondar-%s-" % bed_id

    def name(self, host):
        return self.prefix + host

    def exists(self, host):
        return os.path.exists(os.path.join(NETNS_DIR, self.name(host)))

    def hosts(self):
        """The hosts of this bed that exist now, sorted."""
        try:
            names = os.listdir(NETNS_DIR)
        except FileNotFoundError:
            return []
        return sorted(n[len(self.prefix):] for n in names if n.startswith(self.prefix))

    def add(self, host):
        if not HOST_PATTERN.fullmatch(host):
            raise BedError("bad host name '%s'" % host)
        run(["ip", "netns", "add", self.name(host)])
        self.ip(host, "link", "set", "lo", "up")

    def ip(self, host, *args):
        return run(["ip", "-n", self.name(host), *args])

    def exec_argv(self, host, argv):
        """argv run inside host's namespace (ip netns exec replaces itself with it)."""
        return ["ip", "netns", "exec", self.name(host), *argv]

    def run_in(self, host, argv, input=None):
        return run(self.exec_argv(host, argv), input=input)

    def sysctl(self, host, key, value):
        path = "/proc/sys/" + key.replace(".", "/")
        self.run_in(host, ["sh", "-c", 'echo %s >"$0"' % value, path])

    def nft(self, host, ruleset):
        self.run_in(host, ["nft", "-f", "-"], input=ruleset)

    def start(self, host, argv, log_path, cwd=None):
        """Starts argv in host's namespace in the background, in a session of
        its own with its output to log_path, holding none of our descriptors
        (a caller capturing our output does not wait for it, and the bed lock
        is not kept alive by it). Answers the Popen; its pid is argv's."""
        with open(log_path, "w") as log:
            return subprocess.Popen(self.exec_argv(host, argv), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True, close_fds=True, cwd=cwd)

    def holds_pid(self, pid, host):
        """True when pid lives and is in host's namespace (guards against a pid
        the system has since given to another process)."""
        if not pid:
            return False
        try:
            os.kill(int(pid), 0)
        except (ProcessLookupError, ValueError):
            return False
        r = subprocess.run(["ip", "netns", "identify", str(pid)], capture_output=True, text=True)
        return r.stdout.strip() == self.name(host)

    def pids(self):
        found = []
        for host in self.hosts():
            r = subprocess.run(["ip", "netns", "pids", self.name(host)], capture_output=True, text=True)
            found += [int(p) for p in r.stdout.split()]
        return found

    def stop_processes(self, grace=2.0):
        """Ends every process still inside the bed (daemons, delay lines, the
        ALG emulator, anything started with exec): TERM, then KILL after grace."""
        pids = self.pids()
        for pid in pids:
            _signal(pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _alive(p)]
            time.sleep(0.05)
        for pid in pids:
            _signal(pid, signal.SIGKILL)

    def remove_all(self):
        self.stop_processes()
        for host in self.hosts():
            subprocess.run(["ip", "netns", "del", self.name(host)], capture_output=True)


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _alive(pid):
    """True while pid runs; a zombie child of ours is reaped and counts as ended."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return False
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for_line(path, pattern, proc, timeout=10.0):
    """Waits up to timeout (a busy machine starts python slowly) for a line
    matching pattern in path while proc runs; answers whether it came."""
    regex = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if regex.search(f.read()):
                    return True
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False
