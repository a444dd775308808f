"""Our own SIP ALG for the test bed: a userspace proxy in the router's
namespace (proxy), the rewrites it can make (edits) and the profiles that
combine them (profiles). redirect_chain() is the router's nftables part."""

import os
import sys

from ..topology import Service
from . import profiles
from .profiles import BY_NAME, PROFILES, Profile

__all__ = ["BY_NAME", "PROFILES", "Profile", "profiles", "listen_map", "redirect_chain", "service"]

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCAL_PORT_BASE = 47060  # the emulator's ports: one per server port, from here up


def listen_map(ports):
    """Server port -> the emulator's local port."""
    return {port: LOCAL_PORT_BASE + n for n, port in enumerate(ports)}


def redirect_chain(server, ports):
    """nftables chain (inside the router's table) that sends SIP from the LAN
    to server on each port to the emulator, UDP and TCP."""
    rules = "".join('    iifname "lan0" ip daddr %s %s dport %d redirect to :%d\n' % (server, proto, port, local)
                    for port, local in listen_map(ports).items() for proto in ("udp", "tcp"))
    return "  chain alg_emulator {\n    type nat hook prerouting priority dstnat; policy accept;\n%s  }\n" % rules


def service(profile, server, public, server_private, ports, host="router"):
    """The emulator in host, for profile; its log is alg.log."""
    argv = [sys.executable, "-m", "testbed_lib.alg.proxy", "--profile", profile, "--server", server,
            "--public", public, "--server-private", server_private]
    for port, local in listen_map(ports).items():
        argv += ["--listen", "%d:%d" % (port, local)]
    return Service("alg", host, tuple(argv), "the ALG emulator", cwd=PACKAGE_ROOT)
