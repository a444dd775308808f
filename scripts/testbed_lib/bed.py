"""One test bed: up (idempotent), down, status, and running a command in
one of its hosts. Several beds exist side by side: TESTBED_ID (default
"main") names the namespaces (sondar-ID-client, ...) and the state directory
${TESTBED_STATE_DIR:-${TMPDIR:-/tmp}}/sondar-testbed-ID."""

import contextlib
import dataclasses
import fcntl
import os
import shutil
import signal

from . import alg, layout, long_path, services, state, topology
from .netns import BedError, Namespaces


class Interrupted(BaseException):
    """A signal arrived while the bed was being built."""


@dataclasses.dataclass
class Settings:
    alg: str = "off"  # off, on (the kernel's SIP helper) or emulator
    profile: str = ""  # the emulator's profile
    rtt: int = 0  # round trip on the WAN link, ms
    daemon: str = ""  # kelvaro-daemon to run on the servers; "" for none
    port: int = 5060
    alt_port: int = 0  # a second daemon port; 0 for none
    random_ports: bool = False  # masquerade with fully random source ports
    servers: int = 1
    path: str = "short"  # short, or long: a provider router between the router and the server
    alg_at: str = "router"  # on the long path: router or provider
    icmp: str = "normal"  # on the long path: normal, short-quote or filtered
    nat66: bool = True  # the router masquerades the IPv6 LAN; off: it forwards it as it is

    def long(self):
        return self.path == "long"

    def ports(self):
        return [self.port] + ([self.alt_port] if self.alt_port else [])

    def as_state(self):
        """The settings as the state file writes them; equal settings, equal text."""
        return {"alg": self.alg, "profile": self.profile, "rtt": str(self.rtt), "daemon": self.daemon,
                "port": str(self.port), "alt_port": str(self.alt_port or ""),
                "random_ports": "1" if self.random_ports else "0", "servers": str(self.servers),
                "path": self.path, "alg_at": self.alg_at if self.long() else "",
                "icmp": self.icmp if self.long() else "", "nat66": "1" if self.nat66 else "0"}


def state_root():
    return os.environ.get("TESTBED_STATE_DIR") or os.environ.get("TMPDIR") or "/tmp"


class Testbed:
    def __init__(self, bed_id=None, root=None):
        self.ns = Namespaces(bed_id or os.environ.get("TESTBED_ID") or "main")
        self.id = self.ns.id
        root = root or state_root()
        self.state_dir = os.path.join(root, "sondar-testbed-" + self.id)
        self.state_path = os.path.join(self.state_dir, "state")
        # One lock for all beds: up and down are short, and this keeps the
        # lock files from piling up one per run.
        self.lock_path = os.path.join(root, "sondar-testbed.lock")

    @contextlib.contextmanager
    def lock(self):
        with open(self.lock_path, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            yield

    def state(self):
        return state.read(self.state_path)

    def healthy(self, st=None):
        st = st if st is not None else self.state()
        if not st:
            return False
        if not all(self.ns.exists(h) for h in st.get("hosts", "client router server").split()):
            return False
        for host, pid in _processes(st):
            if not self.ns.holds_pid(pid, host):
                return False
        return True

    def up(self, settings):
        """Builds the bed for settings, or leaves it alone when a healthy bed
        has them already; answers the line to show. A failed or interrupted
        up removes what it had built and raises BedError or Interrupted."""
        with self.lock():
            return self._up(settings)

    def _up(self, settings):
        alg_text = settings.alg + (" " + settings.profile if settings.profile else "")
        st = self.state()
        if st and all(st.get(k, "") == v for k, v in settings.as_state().items()) and self.healthy(st):
            return "testbed %s: already up (alg %s, rtt %d ms)" % (self.id, alg_text, settings.rtt)
        if not shutil.which("nft"):
            raise BedError("nft (nftables) not found")
        if settings.alg == "on":
            services.load_sip_helper()
        previous = {s: signal.signal(s, _interrupt) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        try:
            # A rebuild also drops the router's conntrack table, so no flow
            # keeps a helper from the previous mode.
            self._teardown()
            os.makedirs(self.state_dir)
            self._build(settings)
        except BaseException:
            for s in previous:
                signal.signal(s, signal.SIG_IGN)
            self._teardown()
            raise
        finally:
            for s, handler in previous.items():
                signal.signal(s, handler)
        where = ", daemon on %s:%d" % (layout.SERVER_IP, settings.port) if settings.daemon else ""
        spread = ", balanced over %d servers" % settings.servers if settings.servers > 1 else ""
        if settings.long():
            spread += ", long path%s, icmp %s" % (", helper on the " + settings.alg_at if settings.alg == "on" else "",
                                                  settings.icmp)
        return "testbed %s: up (alg %s, rtt %d ms%s%s)" % (self.id, alg_text, settings.rtt, where, spread)

    def _build(self, s):
        flags = "fully-random" if s.random_ports else ""
        emulator = s.alg == "emulator"
        chains = alg.redirect_chain(layout.SERVER_IP, s.ports()) if emulator else ""
        ruleset = layout.router_ruleset(s.alg, flags, extra_chains=chains, lan_only=emulator)
        if s.long():
            topo = long_path.topology(s.alg_at if s.alg == "on" else "", s.icmp, rtt_ms=s.rtt)
        else:
            topo = layout.topology(servers=s.servers, rtt_ms=s.rtt, router_ruleset=ruleset, ports=s.ports())
        if emulator:
            topo.services.append(alg.service(s.profile, layout.SERVER_IP, layout.ROUTER_WAN_IP,
                                             layout.SERVER_PRIVATE_IP, s.ports()))
        if s.daemon:
            topo.services += services.daemons(s.daemon, s.servers, s.ports())
        built = topology.build(self.ns, topo, self.state_dir)
        ipv6 = self._ipv6_path(s)
        daemons = [pid for _, name, pid in built.processes if name.startswith("daemon")]
        st = {"id": self.id, **s.as_state(), "delay": built.delay, "delay_pid": _join(built.pids("delay")),
              "daemon_pid": str(daemons[0]) if daemons else "", "daemon_pids": _join(daemons),
              "backend_ips": " ".join(layout.backend_ip(n) for n in range(1, s.servers + 1)) if s.servers > 1 else "",
              "client_ip": layout.CLIENT_IP, "router_lan_ip": layout.ROUTER_LAN_IP,
              "router_wan_ip": layout.ROUTER_WAN_IP, "server_ip": layout.SERVER_IP,
              "alg_pid": _join(built.pids("alg")), "hosts": " ".join(topo.hosts), "ipv6": ipv6,
              "processes": " ".join("%s:%d" % (host, pid) for host, _, pid in built.processes)}
        state.write(self.state_path, st)

    def _ipv6_path(self, s):
        """The router's IPv6 rules, on the short path with one server; "yes",
        or "no: WHY" where the kernel cannot (no NAT66 or no IPv6 helper):
        the IPv4 bed serves as ever and IPv6 tests skip."""
        if s.long() or s.servers > 1:
            return "no: only on the short path with one server"
        try:
            self.ns.nft("router", layout.router_ruleset6("on" if s.alg == "on" else "off", nat=s.nat66))
        except BedError as e:
            return "no: " + " ".join(str(e).split())
        return "yes"

    def down(self):
        with self.lock():
            self._teardown()

    def _teardown(self):
        self.ns.remove_all()
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def status(self):
        """The status lines and the exit status: 0 up, 3 down, 4 broken."""
        st = self.state()
        if st is None:
            lines = ["state=down"]
            if self.ns.hosts():
                lines.append("note=namespaces of %s exist without state; run down" % self.id)
            return lines, 3
        ok = self.healthy(st)
        lines = ["state=" + ("up" if ok else "broken")] + ["%s=%s" % kv for kv in st.items()]
        lines += ["namespaces=" + "".join(self.ns.name(h) + " " for h in self.ns.hosts()), "log_dir=" + self.state_dir]
        return lines, 0 if ok else 4

    def exec_argv(self, host, argv):
        """argv run in host, or BedError when the bed or the host is not there."""
        hosts = self.ns.hosts()
        if not hosts:
            raise BedError("testbed %s is not up" % self.id)
        if host not in hosts:
            raise BedError("unknown host '%s' (%s)" % (host, ", ".join(h for h in hosts if h != "wan")))
        return self.ns.exec_argv(host, argv)


def _processes(st):
    """(host, pid) of every process the bed must keep running."""
    return [tuple(p.split(":", 1)) for p in st.get("processes", "").split()]


def _join(pids):
    return " ".join(map(str, pids))


def _interrupt(signum, frame):
    raise Interrupted(signum)
