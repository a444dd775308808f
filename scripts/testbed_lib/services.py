"""The programs a bed runs: the mirror daemon on each server, and the
kernel's SIP helper it may need."""

import os
import shutil
import subprocess

from .layout import backend_host
from .netns import BedError, wait_for_line

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_daemon():
    """kelvaro-daemon: $KELVARO_DAEMON, else the one in build/ or build-san/."""
    if os.environ.get("KELVARO_DAEMON"):
        return os.environ["KELVARO_DAEMON"]
    for d in ("build", "build-san"):
        path = os.path.join(TOP, d, "daemon", "kelvaro-daemon")
        if os.access(path, os.X_OK):
            return path
    return ""


def daemon_log(log_dir, n):
    return os.path.join(log_dir, "daemon.log" if n == 1 else "daemon%d.log" % n)


def start_daemons(ns, daemon, servers, ports, log_dir):
    """Starts daemon on every server, listening on 0.0.0.0 on each port;
    answers the pids once each says it listens."""
    pids = []
    for n in range(1, servers + 1):
        argv = [daemon, "--address", "0.0.0.0"]
        for port in ports:
            argv += ["--port", str(port)]
        log = daemon_log(log_dir, n)
        proc = ns.start(backend_host(n), argv, log)
        if not wait_for_line(log, r"^listening on", proc):
            with open(log) as f:
                raise BedError("kelvaro-daemon did not start on %s: %s" % (backend_host(n), f.read().strip()))
        pids.append(proc.pid)
    return pids


def load_sip_helper():
    """The kernel's SIP ALG is nf_conntrack_sip (parsing, expectations) plus
    nf_nat_sip (the rewriting); either built in or loadable as modules."""
    if shutil.which("modprobe"):
        for module in ("nf_conntrack_sip", "nf_nat_sip"):
            subprocess.run(["modprobe", "-q", module], capture_output=True)
    if not os.path.isdir("/sys/module/nf_conntrack_sip"):
        raise BedError("the kernel's SIP conntrack helper (nf_conntrack_sip) is neither built in nor loadable")
