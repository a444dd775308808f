#!/usr/bin/env python3
"""The real probe and the real daemon through our own SIP ALG emulator
(scripts/testbed up --alg emulator --profile NAME): for each profile, the
probe's exit status and the facts that show the emulator did what the
profile says (the rewritten lines as the daemon received them, the NAT's
public port and mapping, the alternate port's scope). Needs root; elsewhere
it exits with 77.

usage: alg_emulator_test.py TESTBED PROBE DAEMON PROFILE"""
import json
import os
import sys

from bed_session import Bed, fact, profile_arguments, report, unavailable, up_failed

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import CLIENT_IP, ROUTER_WAN_IP as PUB, SERVER_IP  # noqa: E402
from testbed_lib.alg import BY_NAME  # noqa: E402

ALT = 5062
BOTH = ("udp", "tcp")


def received(t, *texts):
    return {t: list(texts)}


# profile: exit status, lines (as substrings) the daemon must have received
# changed per transport, and JSON facts per transport: key path -> value.
EXPECTED = {
    "via-contact": (22, {t: ["Via: SIP/2.0/%s %s:5060;rport" % (t.upper(), PUB),
                             "Contact: <sip:0123@%s:5060;transport=%s>" % (PUB, t)] for t in BOTH},
                    {"udp": {"port_kept": True, "alternate.mapping": "endpoint_independent",
                             "alternate.alg_scope": "standard_port_only"}}),
    "mapped-port": (22, {"udp": ["Via: SIP/2.0/UDP %s:45060;rport" % PUB, "Contact: <sip:0123@%s:45060;" % PUB,
                                 "c=IN IP4 " + PUB, "m=audio 4"],
                         "tcp": ["Via: SIP/2.0/TCP %s:" % PUB, "c=IN IP4 " + PUB, "m=audio 4"]},
                    {"udp": {"port_kept": False, "public_port": 45060, "alternate.mapping": "endpoint_independent",
                             "alternate.alg_scope": "every_port"}}),
    "call-id": (22, {t: ["Via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "@" + PUB] for t in BOTH}, {}),
    "sdp-note": (22, {t: ["i=original address " + CLIENT_IP, "c=IN IP4 " + PUB] for t in BOTH}, {}),
    "stale-length": (22, {t: ["c=IN IP4 " + PUB] for t in BOTH}, {}),
    "proxy": (22, {t: ["Via: SIP/2.0/%s %s:" % (t.upper(), PUB), ";branch=z9hG4bKalgemu",
                       "Record-Route: <sip:%s;lr>" % PUB, "Max-Forwards: 4"] for t in BOTH}, {}),
    "server-private": (22, {t: ["INVITE sip:kelvaro-daemon@172.16.20.20:5060 SIP/2.0",
                                "To: <sip:kelvaro-daemon@172.16.20.20:5060>"] for t in BOTH}, {}),
    "answers-only": (11, {}, {t: {"received_rewritten": True, "public_address": PUB} for t in BOTH}),
    "drop-5060": (44, {}, {t: {"alternate.result": 1} for t in BOTH}),
    "udp-only": (21, {"udp": ["Via: SIP/2.0/UDP %s:5060;" % PUB, "c=IN IP4 " + PUB]},
                 {"udp": {"port_kept": False, "alternate.mapping": "endpoint_dependent"}}),
    "lower-case": (22, {t: ["via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "contact: <sip:0123@%s:5060;" % PUB,
                            "call-id: "] for t in BOTH}, {}),
    "compact": (22, {t: ["v: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "m: <sip:0123@%s:5060;" % PUB, "l: ",
                         "c=IN IP4 " + PUB] for t in BOTH},
                {"udp": {"port_kept": False, "alternate.mapping": "endpoint_independent"}}),
    # The request shrinks to some 400 bytes: the daemon must still answer it over UDP.
    "strip-sdp": (22, {t: ["Content-Length: 0"] for t in BOTH}, {}),
    "random-nat": (22, {t: ["Via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "c=IN IP4 " + PUB] for t in BOTH},
                   {"udp": {"port_kept": False, "alternate.mapping": "endpoint_dependent",
                            "alternate.alg_scope": "every_port"}}),
}


def main():
    script, probe, daemon, profile = profile_arguments(__doc__, EXPECTED, BY_NAME)
    if (status := unavailable()) is not None:
        return status
    log = ""
    with Bed(script, "alg") as bed:
        failures = bed.failures
        up = bed("up", "--alg", "emulator", "--profile", profile, "--daemon", daemon, "--alt-port", str(ALT))
        if up.returncode != 0:
            return up_failed(up)
        code, lines, facts = EXPECTED[profile]
        plain = bed("exec", "client", probe, "-n", "-si", SERVER_IP)
        if plain.returncode != code:
            failures.append("exit status %d, expected %d\n%s" % (plain.returncode, code, plain.stdout[-4000:]))
        r = bed("exec", "client", probe, "-n", "-si", SERVER_IP, "--alt-port", str(ALT), "--json")
        try:
            j = json.loads(r.stdout)
        except ValueError:
            failures.append("--json printed no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr))
            j = None
        for t in BOTH if j else ():
            got = [line for h in (j[t]["hunks"] or []) for line in h["received"]]
            for text in lines.get(t, []):
                if not any(text in line for line in got):
                    failures.append("%s: no received line holds %r; changed lines: %s" % (t, text, got))
            if t not in lines and code // (10 if t == "udp" else 1) % 10 == 1 and got:
                failures.append("%s: expected no change, the daemon received %s" % (t, got))
            for path, value in facts.get(t, {}).items():
                if fact(j[t], path) != value:
                    failures.append("%s: %s is %r, expected %r" % (t, path, fact(j[t], path), value))
        with open(os.path.join(bed.log_dir, "alg.log")) as f:
            log = f.read()
    return report(profile, failures, "emulator log:\n" + log[-3000:])


if __name__ == "__main__":
    sys.exit(main())
