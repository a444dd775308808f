"""The programs a bed runs: the mirror daemon on each server, and the
kernel's SIP helper it may need."""

import os
import shutil
import subprocess

from .layout import backend_host
from .listening import READY
from .netns import BedError
from .topology import Service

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


def daemons(daemon, servers, ports):
    """The daemon on every server, listening on its default address (both
    families) on each port; the first logs to daemon.log, the others to
    daemon2.log, ..."""
    argv = [daemon]
    for port in ports:
        argv += ["--port", str(port)]
    return [Service("daemon" if n == 1 else "daemon%d" % n, backend_host(n), tuple(argv), "kelvaro-daemon",
                    ready=READY) for n in range(1, servers + 1)]


def load_sip_helper():
    """The kernel's SIP ALG is nf_conntrack_sip (parsing, expectations) plus
    nf_nat_sip (the rewriting); either built in or loadable as modules."""
    if shutil.which("modprobe"):
        for module in ("nf_conntrack_sip", "nf_nat_sip"):
            subprocess.run(["modprobe", "-q", module], capture_output=True)
    if not os.path.isdir("/sys/module/nf_conntrack_sip"):
        raise BedError("the kernel's SIP conntrack helper (nf_conntrack_sip) is neither built in nor loadable")
