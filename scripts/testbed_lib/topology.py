"""A bed's shape as data: hosts (namespaces), veth links with addresses,
routes, which hosts forward, each host's nftables ruleset and the programs
(services) it runs; build() makes it. A longer path or another middlebox is one more host, link and
ruleset in the description, not new construction code.

The veth pairs are created inside the namespaces, so no name ever appears
in the root namespace and parallel beds cannot clash. Nothing is linked to
the root namespace.

A link with rtt_ms gets that round-trip time, half in each direction: with
tc netem on both ends when the kernel has it, else through a small
user-space delay line in a namespace of its own spliced into the link."""

import dataclasses
import os
import subprocess
import sys

from .netns import BedError, wait_for_line

DELAY_LINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_line.py")


@dataclasses.dataclass(frozen=True)
class End:
    host: str
    ifname: str
    address: str = ""  # with prefix length, e.g. "10.201.0.1/24"; "" for none
    address6: str = ""  # IPv6 beside it, e.g. "fd00:76::1/64"; "" for none


@dataclasses.dataclass(frozen=True)
class Link:
    a: End
    b: End
    rtt_ms: int = 0
    splice_host: str = "wan"  # where the delay line runs when there is no netem


@dataclasses.dataclass(frozen=True)
class Route:
    host: str
    destination: str  # "default" or a prefix; IPv6 when via is an IPv6 address
    via: str


@dataclasses.dataclass(frozen=True)
class Service:
    """A program the bed keeps running in host, its output in NAME.log of
    the state directory; it serves once a line of that matches ready."""
    name: str
    host: str
    argv: tuple
    what: str  # for the error when it does not start
    ready: str = r"^ready"
    cwd: str = None


@dataclasses.dataclass
class Topology:
    hosts: list
    links: list
    routes: list = dataclasses.field(default_factory=list)
    forwarding: list = dataclasses.field(default_factory=list)
    rulesets: dict = dataclasses.field(default_factory=dict)  # host -> nft ruleset text
    services: list = dataclasses.field(default_factory=list)  # started in this order, after all the rest


@dataclasses.dataclass
class Built:
    """What build() started that the bed's state must remember."""
    delay: str = "none"  # none, netem or line
    processes: list = dataclasses.field(default_factory=list)  # (host, name, pid), delay lines first

    def pids(self, name):
        return [pid for _, n, pid in self.processes if n == name]


def build(ns, topology, log_dir):
    """Makes topology in the namespaces ns; raises BedError on a failed step
    (the caller removes what was built)."""
    built = Built()
    for host in topology.hosts:
        ns.add(host)
    for link in topology.links:
        _link(ns, link, log_dir, built)
    for host in topology.forwarding:
        ns.sysctl(host, "net.ipv4.ip_forward", 1)
        ns.sysctl(host, "net.ipv6.conf.all.forwarding", 1)
    for route in topology.routes:
        family = ["-6"] if ":" in route.via else []
        ns.ip(route.host, *family, "route", "add", route.destination, "via", route.via)
    for host, ruleset in topology.rulesets.items():
        try:
            ns.nft(host, ruleset)
        except BedError as e:
            raise BedError("could not load the %s's ruleset: %s" % (host, e)) from None
    for service in topology.services:
        log = os.path.join(log_dir, service.name + ".log")
        proc = ns.start(service.host, list(service.argv), log, cwd=service.cwd)
        if not wait_for_line(log, service.ready, proc):
            raise BedError("%s did not start on %s: %s" % (service.what, service.host, _read(log)))
        built.processes.append((service.host, service.name, proc.pid))
    return built


def _link(ns, link, log_dir, built):
    a, b = link.a, link.b
    ns.ip(a.host, "link", "add", a.ifname, "type", "veth", "peer", "name", b.ifname, "netns", ns.name(b.host))
    if link.rtt_ms > 0 and not _netem(ns, link):
        ns.ip(a.host, "link", "del", a.ifname)
        _splice_delay_line(ns, link, log_dir, built)
    elif link.rtt_ms > 0:
        built.delay = "netem"
    for end in (a, b):
        if end.address:
            ns.ip(end.host, "addr", "add", end.address, "dev", end.ifname)
        if end.address6:
            # No duplicate address detection: the bed's addresses are its own,
            # and a tentative address could not be used for a second or two.
            ns.ip(end.host, "-6", "addr", "add", end.address6, "dev", end.ifname, "nodad")
        ns.ip(end.host, "link", "set", end.ifname, "up")


def _netem(ns, link):
    half_us = "%dus" % (link.rtt_ms * 500)
    r = subprocess.run(["tc", "-n", ns.name(link.a.host), "qdisc", "add", "dev", link.a.ifname, "root", "netem",
                        "delay", half_us], capture_output=True)
    if r.returncode != 0:
        return False
    subprocess.run(["tc", "-n", ns.name(link.b.host), "qdisc", "add", "dev", link.b.ifname, "root", "netem",
                    "delay", half_us], check=True, capture_output=True)
    return True


def _splice_delay_line(ns, link, log_dir, built):
    """No netem in this kernel: both ends get a link into a namespace of
    their own where the delay line bridges them."""
    w = link.splice_host
    ns.add(w)
    # The bridge namespace sends nothing of its own onto the link.
    ns.sysctl(w, "net.ipv6.conf.all.disable_ipv6", 1)
    ns.sysctl(w, "net.ipv6.conf.default.disable_ipv6", 1)
    sides = []
    for end in (link.a, link.b):
        inner = "to_" + end.host
        ns.ip(end.host, "link", "add", end.ifname, "type", "veth", "peer", "name", inner, "netns", ns.name(w))
        ns.ip(w, "link", "set", inner, "up")
        sides.append(inner)
    log = os.path.join(log_dir, "delay-%s.log" % w if w != "wan" else "delay.log")
    proc = ns.start(w, [sys.executable, DELAY_LINE, *sides, str(link.rtt_ms / 2)], log)
    if not wait_for_line(log, r"^ready", proc):
        raise BedError("delay line did not start: " + _read(log))
    built.delay = "line"
    built.processes.append((w, "delay", proc.pid))


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""
