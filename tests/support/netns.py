"""Where the dialog tests run: a network namespace of their own on loopback,
or the client of the network test bed (scripts/testbed) behind a router with
the kernel's SIP ALG. The test script is started again inside, with
--inside added to its arguments; what it answers is the test's status.

Inside, the tester's private directory /tmp/sondar-UID is a fresh directory
of the run's own (a mount namespace binds it there): the name is fixed, and
other test runs on the same machine (other build trees, other ctest
invocations that no RESOURCE_LOCK reaches) use it at the same time. Only that
directory is covered, not all of /tmp, where the checkout itself may live."""

import contextlib
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

from servers import MirrorDaemon
from web_server import SpeedTestServer

SKIP = 77
WEB_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_server.py")


def loopback_network(server):
    """Inside a fresh network namespace: loopback up, and the route to the
    server given another loopback address as its source."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    route = subprocess.run(["ip", "route", "get", server], check=True, capture_output=True, text=True).stdout
    source = re.search(r"\bsrc (\S+)", route)
    if source and source.group(1) == server:
        other = "127.0.0.2" if server != "127.0.0.2" else "127.0.0.5"
        subprocess.run(["ip", "route", "replace", "local", server, "dev", "lo", "table", "local", "proto", "kernel",
                        "scope", "host", "src", other], check=True)


def relay_sip(server, relay, port):
    """Sends UDP and TCP for server:5060 on to the daemon at relay:port."""
    rules = f"""table ip sondar_dialog {{
  chain output {{
    type nat hook output priority -100; policy accept;
    ip daddr {server} udp dport 5060 dnat to {relay}:{port}
    ip daddr {server} tcp dport 5060 dnat to {relay}:{port}
  }}
}}
"""
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)



def local_servers(daemon_exe, server, url, size):
    """Inside the loopback namespace: the mirror daemon, reached at server
    through a relay, and the speed-test web server for url."""
    relay = "127.0.0.3" if server != "127.0.0.3" else "127.0.0.4"
    # A dialog under Wine on a busy machine can take seconds from its probe's
    # connect to its first byte; the daemon's short public limits are not
    # what these tests are about.
    daemon = MirrorDaemon(daemon_exe, address=relay, port=0,
                          args=("--first-byte-timeout", "30", "--idle-timeout", "30"))
    relay_sip(server, relay, daemon.port)
    return daemon, SpeedTestServer(url.hostname, url.port or 80, url.path, size)

@contextlib.contextmanager
def private_tmp(command):
    """command, run with a /tmp/sondar-UID of its own; the directory goes afterwards."""
    tmp = tempfile.mkdtemp(prefix="sondar-run-tmp-")
    try:
        # The UID as seen inside (a user namespace maps it to 0); the mount
        # point is made with the mode the tester itself would give it.
        yield ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
               'private="/tmp/sondar-$(id -u)" && mkdir -p -m 700 "$private" && '
               'mount --bind "$0" "$private" && exec "$@"', tmp] + command
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def in_loopback_namespace(script, argv, addresses):
    """Runs script in a fresh network namespace; every address must be a
    loopback one (the dialogs are only ever aimed at local servers here)."""
    for address in addresses:
        try:
            if not ipaddress.ip_address(address).is_loopback:
                raise ValueError
        except ValueError:
            print(f"SKIP: {address} is not a loopback address; this test runs the dialog only against local servers")
            return SKIP
    if not shutil.which("nft"):
        print("SKIP: nft (nftables) not found")
        return SKIP
    prefix = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    if subprocess.run(prefix + ["--mount", "true"], capture_output=True).returncode != 0:
        print("SKIP: cannot create network and mount namespaces (needs root or user namespaces)")
        return SKIP
    with private_tmp([sys.executable, script, "--inside"] + argv) as command:
        return subprocess.run(prefix + ["--"] + command).returncode


def in_testbed(testbed, testbed_id, daemon, speed_url, speed_file_size, script, argv):
    """Runs script in the test bed's client, with the daemon and the
    speed-test web server on its server; testbed is scripts/testbed, whose
    library builds the bed. The bed's name ends with this process's id: a
    bed of the same name brought up or down by another test run at the same
    time would take this one's network away."""
    if os.geteuid() != 0:
        print("SKIP: the test bed needs root")
        return SKIP
    sys.path.insert(0, os.path.dirname(os.path.abspath(testbed)))
    from testbed_lib import BedError, Settings, Testbed
    bed = Testbed(f"{testbed_id}{os.getpid()}")
    web = None
    try:
        try:
            bed.up(Settings(alg="on", daemon=os.path.abspath(daemon)))
        except BedError as e:
            print(f"SKIP: the test bed with the kernel's SIP ALG is not available here:\n{e}")
            return SKIP
        url = urllib.parse.urlsplit(speed_url)
        web = subprocess.Popen(bed.exec_argv("server", [sys.executable, WEB_SERVER, "serve", url.hostname,
                                                        str(url.port or 80), url.path, str(speed_file_size)]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        if web.stdout.readline().strip() != "serving":
            print("FAILED the speed-test server did not start in the test bed")
            return 1
        with private_tmp([sys.executable, script, "--inside"] + argv) as command:
            return subprocess.run(bed.exec_argv("client", command)).returncode
    finally:
        if web and web.poll() is None:
            web.terminate()
            try:
                web.wait(timeout=10)
            except subprocess.TimeoutExpired:
                web.kill()
                web.wait()
        bed.down()
