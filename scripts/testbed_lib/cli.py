"""The command line of scripts/testbed."""

import argparse
import os
import sys

from . import alg, layout, long_path
from .bed import Interrupted, Settings, Testbed
from .netns import BedError

USAGE = """\
A SIP ALG test bed made of network namespaces: a client on a private LAN,
a Linux router that masquerades the LAN (optionally with a SIP ALG on it:
the kernel's SIP conntrack/NAT helper, or our own emulator of other
routers' ALGs) and a server on the WAN side that runs the mirror daemon.

  client (10.201.0.2) --lan0-- router (10.201.0.1 | 198.18.100.1) --wan0-- server (198.18.100.2)

Usage:
  scripts/testbed up [--alg on|off|emulator] [--profile NAME] [--rtt MS] [--daemon PATH | --no-daemon]
                     [--port PORT] [--alt-port PORT] [--random-ports] [--no-nat66] [--servers N]
                     [--path long [--alg-at router|provider] [--icmp normal|short-quote|filtered]]
  scripts/testbed down
  scripts/testbed status
  scripts/testbed exec client|router|server|lb|serverN CMD [ARG...]

On the short path with one server the same links carry IPv6 too: the client
(fd00:76::2) reaches the server (2001:db8:76::2) through the router
(fd00:76::1 | 2001:db8:76::1), which masquerades the LAN (NAT66; --no-nat66
forwards it unchanged, a firewall that does not translate) and with --alg on
attaches the kernel's SIP helper to IPv6 as well, through an nftables
"ct helper" in an inet table. status says ipv6=yes, or ipv6=no: WHY where the
kernel cannot (the IPv4 bed is then up as ever).

up starts kelvaro-daemon on the server, listening on [::]:PORT (5060; both
families; 0.0.0.0 where the server has no IPv6):
--daemon PATH, else $KELVARO_DAEMON, else the one in build/ or build-san/.
--alt-port makes it listen on a second port too (the SIP helper still
watches 5060 only). --random-ports masquerades with fully random source
ports, so each destination gets its own public port (endpoint-dependent).
status prints key=value lines (state, addresses, daemon pid, ...) and exits
0 when the bed is up, 3 when it is down, 4 when it is broken.

Several beds can exist side by side: TESTBED_ID (default "main", letters,
digits and _ only, up to 12) names the namespaces (sondar-ID-client, ...) and
the state directory ${TESTBED_STATE_DIR:-${TMPDIR:-/tmp}}/sondar-testbed-ID.

up is idempotent: with the same settings on a healthy bed it does nothing,
with other settings it rebuilds the bed (a rebuild also drops the router's
conntrack table, so no flow keeps a helper from the previous mode). down
removes everything it finds for the ID and may be run any number of times.
A failed or interrupted up removes what it had built.

--rtt adds that round-trip time on the WAN link, half in each direction:
with tc netem when the kernel has it, else with a small user-space delay line
in a fourth namespace (sondar-ID-wan) spliced into the WAN link.

--servers N (2-4) scales the server side out the way a provider would: the
router's WAN peer at 198.18.100.2 becomes an L4 balancer (namespace lb) that
spreads new flows to that address over N identical daemon servers (server,
server2, ... at 198.18.101.2, 198.18.102.2, ...) with an nftables numgen
DNAT map, round robin per flow. The client still probes 198.18.100.2; the
router and its SIP helper see exactly the flows they see with one server.
Each server logs to daemon.log, daemon2.log, ... in the state directory.

--path long puts a "provider" router with a carrier-grade NAT between the
router and the server, for locating the ALG hop by hop:

  client (10.201.0.2) --lan0-- router (10.201.0.1 | 100.64.0.2) --cgn0--
      provider (100.64.0.1 | 198.18.100.1) --wan0-- server (198.18.100.2)

--alg on puts the kernel's SIP helper on --alg-at (router: the router NATs
too; provider: the router only routes, the provider NATs). --icmp says what
the routers answer to an expired TTL: their own Time Exceeded (normal), on
the provider one from a responder that quotes only 28 bytes (short-quote,
log short_quote.log), or nothing, the router dropping every Time Exceeded
(filtered). --rtt then delays the provider's WAN link.

--alg emulator --profile NAME puts our own userspace SIP ALG on the router
instead of the kernel's: nftables redirect SIP (UDP and TCP) from the LAN to
the server's --port and --alt-port to a proxy in the router namespace, which
forwards it from the router's WAN address through the profile's NAT and
edits requests and answers as the profile says (log: alg.log in the state
directory). The profiles ("address" is the client's, "public" the router's
WAN address; the exit status is the probe's for "kelvaro -n -si SERVER"):

%s"""


def usage():
    return USAGE % alg.profiles.table()


class Fail(Exception):
    """Bad input: the message is shown as it is."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Fail("up: " + message)


def _number(name, low, high):
    def parse(text):
        if not text.isdigit() or not low <= int(text) <= high:
            raise Fail("%s must be %d-%d" % (name, low, high))
        return int(text)
    return parse


def _rtt(text):
    if not text.isdigit():
        raise Fail("--rtt must be whole milliseconds")
    return int(text)


def _alg(text):
    if text not in ("on", "off", "emulator"):
        raise Fail("--alg must be on, off or emulator")
    return text


def _choice(name, choices):
    def parse(text):
        if text not in choices:
            raise Fail("%s must be %s" % (name, " or ".join(choices)))
        return text
    return parse


def _profile(text):
    if text not in alg.BY_NAME:
        raise Fail("unknown profile '%s' (%s)" % (text, ", ".join(alg.BY_NAME)))
    return text


def parse_up(args):
    p = Parser(prog="testbed up", add_help=False, allow_abbrev=False)
    p.add_argument("--alg", type=_alg, default="off")
    p.add_argument("--rtt", type=_rtt, default=0)
    p.add_argument("--daemon", default="")
    p.add_argument("--no-daemon", action="store_true")
    p.add_argument("--port", type=_number("--port", 1, 65535), default=5060)
    p.add_argument("--alt-port", type=_number("--alt-port", 1, 65535), default=0)
    p.add_argument("--random-ports", action="store_true")
    p.add_argument("--no-nat66", action="store_true")
    p.add_argument("--servers", type=_number("--servers", 1, layout.MAX_SERVERS), default=1)
    p.add_argument("--profile", type=_profile)
    p.add_argument("--path", type=_choice("--path", ("short", "long")), default="short")
    p.add_argument("--alg-at", type=_choice("--alg-at", long_path.ALG_AT))
    p.add_argument("--icmp", type=_choice("--icmp", long_path.ICMP_MODES))
    a = p.parse_args(args)
    if a.alg == "emulator" and not a.profile:
        raise Fail("--alg emulator needs --profile NAME (%s)" % ", ".join(alg.BY_NAME))
    if a.profile and a.alg != "emulator":
        raise Fail("--profile goes with --alg emulator")
    if a.alg == "emulator" and a.random_ports:
        raise Fail("--random-ports does not go with --alg emulator: the profile chooses the NAT")
    if a.path == "long" and (a.alg == "emulator" or a.servers > 1 or a.random_ports or a.alt_port):
        raise Fail("--path long goes with --alg on|off, --rtt and --port only")
    if a.path != "long" and (a.alg_at or a.icmp):
        raise Fail("--alg-at and --icmp go with --path long")
    s = Settings(alg=a.alg, profile=a.profile or "", rtt=a.rtt, port=a.port, alt_port=a.alt_port, random_ports=a.random_ports,
                 servers=a.servers, path=a.path, alg_at=a.alg_at or "router", icmp=a.icmp or "normal",
                 nat66=not a.no_nat66)
    if not a.no_daemon:
        from .services import find_daemon
        daemon = a.daemon or find_daemon()
        if not daemon:
            raise Fail("no kelvaro-daemon found in build/ (pass --daemon PATH or --no-daemon)")
        if not (os.path.isfile(daemon) and os.access(daemon, os.X_OK)):
            raise Fail("daemon '%s' is not executable" % daemon)
        s.daemon = os.path.abspath(daemon)
    return s


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    command = argv[0] if argv else ""
    if command in ("-h", "--help", "help"):
        sys.stdout.write(usage())
        return 0
    if command not in ("up", "down", "status", "exec"):
        sys.stderr.write(usage())
        return 2
    try:
        if os.geteuid() != 0:
            raise Fail("needs root (network namespaces, nftables)")
        if not _which("ip"):
            raise Fail("ip (iproute2) not found")
        bed = Testbed()
        if command == "up":
            settings = parse_up(argv[1:])
            try:
                print(bed.up(settings), flush=True)
            except Interrupted:
                print("testbed %s: up interrupted, removed it" % bed.id, file=sys.stderr)
                return 130
            except BedError:
                print("testbed %s: up failed, removed it" % bed.id, file=sys.stderr)
                raise
        elif command == "down":
            bed.down()
            print("testbed %s: down" % bed.id)
        elif command == "status":
            lines, code = bed.status()
            print("\n".join(lines))
            return code
        else:
            if len(argv) < 3:
                raise Fail("usage: testbed exec client|router|server|lb|serverN CMD [ARG...]")
            cmd = bed.exec_argv(argv[1], argv[2:])
            sys.stdout.flush()
            os.execvp(cmd[0], cmd)
    except (Fail, BedError) as e:
        print("testbed: %s" % e, file=sys.stderr)
        return 1
    return 0


def _which(name):
    import shutil
    return shutil.which(name) is not None
