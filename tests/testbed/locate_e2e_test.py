#!/usr/bin/env python3
"""kelvaro --locate on the test bed's longer path (scripts/testbed up --path
long): client -> home router -> provider router (carrier-grade NAT) ->
server, with the kernel's SIP helper on one of the routers; and behind our
userspace ALG emulator on the router, which ends SIP there like a proxy. The probe must
name the hop that rewrites and the box to ask, or say why it cannot: a
router that quotes only 28 bytes, a path that filters ICMP. Needs root;
elsewhere it exits with 77.

usage: locate_e2e_test.py TESTBED PROBE DAEMON CASE"""
import json
import os
import sys

from bed_session import Bed, report, unavailable, up_failed

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import ROUTER_LAN_IP as ROUTER, SERVER_IP  # noqa: E402
from testbed_lib.long_path import PROVIDER_CGN_IP as PROVIDER  # noqa: E402

ROUTE_GATEWAY = "10.201.0.254"  # a second address of the router, the gateway of a more specific route

LONG = ["--path", "long", "--alg", "on"]

# case: bed options, then what the JSON path object must hold (hop facts as
# (index, key, value)), then a line --explain must print.
CASES = {
    "alg_router": ([*LONG, "--alg-at", "router"],
                   {"located": True, "rewritten_after_hop": 1, "box": "your_router", "reason": None,
                    "verdict": "rewritten between hop 1 (%s) and hop 2 (%s)" % (ROUTER, PROVIDER)},
                   [(0, "address", ROUTER), (0, "rewritten", False), (1, "address", PROVIDER), (1, "rewritten", True)],
                   "What to do: Switch the SIP ALG off in your router at %s." % ROUTER),
    "alg_provider": ([*LONG, "--alg-at", "provider"],
                     {"located": True, "rewritten_after_hop": 2, "box": "provider", "reason": None,
                      "verdict": "rewritten between hop 2 (%s) and hop 3 (%s)" % (PROVIDER, SERVER_IP)},
                     [(0, "rewritten", False), (1, "address", PROVIDER), (1, "rewritten", False),
                      (2, "answer", "daemon")],
                     "What to do: Ask your provider to switch the SIP ALG off in its equipment at %s" % PROVIDER),
    "short_quote": ([*LONG, "--alg-at", "router", "--icmp", "short-quote"],
                    {"located": False, "reason": "quotes_too_short", "box": None},
                    [(0, "long_enough", True), (1, "address", PROVIDER), (1, "quote_bytes", 0),
                     (1, "long_enough", False)],
                    "could not be found: quotes too short"),
    "icmp_filtered": ([*LONG, "--alg-at", "provider", "--icmp", "filtered"],
                      {"located": False, "reason": "icmp_filtered", "box": None},
                      [(0, "answer", None), (1, "answer", None), (2, "answer", "daemon")],
                      "could not be found: ICMP filtered"),
    # Our userspace ALG ends SIP in the router: the copy with TTL 1 is
    # answered there, as if the daemon sat on the LAN.
    "emulator_router": (["--alg", "emulator", "--profile", "via-contact"],
                        {"located": True, "proxy": True, "box": "your_router", "rewritten_after_hop": None,
                         "verdict": "rewritten at hop 1, where a SIP proxy answered in the daemon's place"},
                        [(0, "answer", "daemon")],
                        "What to do: Switch the SIP ALG off in your router at %s." % ROUTER),
    # The client reaches the server through a more specific route via a
    # second address of the router: "your router" is that route's gateway,
    # not the main table's default. The proxy is named by it; a hop 1 that
    # answers from its other address is named by that one.
    "route_emulator": (["--alg", "emulator", "--profile", "via-contact"],
                       {"located": True, "proxy": True, "box": "your_router", "gateway": ROUTE_GATEWAY,
                        "default_gateway": ROUTER},
                       [(0, "answer", "daemon")],
                       "What to do: Switch the SIP ALG off in your router at %s." % ROUTE_GATEWAY),
    "route_router": ([*LONG, "--alg-at", "router"],
                     {"located": True, "rewritten_after_hop": 1, "box": "your_router", "gateway": ROUTE_GATEWAY,
                      "default_gateway": ROUTER,
                      "advice": "Switch the SIP ALG off in the box at %s (the first hop on the way to the server)."
                      % ROUTER},
                     [(0, "address", ROUTER), (0, "rewritten", False), (1, "rewritten", True)],
                     "which is not %s, the gateway of your route to the server" % ROUTE_GATEWAY),
}

# Commands run after the bed is up, per case: (host, argv).
SETUP = {case: [("router", ["ip", "addr", "add", ROUTE_GATEWAY + "/24", "dev", "lan0"]),
                ("client", ["ip", "route", "add", SERVER_IP + "/32", "via", ROUTE_GATEWAY])]
         for case in ("route_emulator", "route_router")}


def check_path(path, expected, hop_facts):
    failures = []
    for key, value in expected.items():
        if path.get(key) != value:
            failures.append("path.%s is %r, expected %r" % (key, path.get(key), value))
    hops = path.get("hops") or []
    for index, key, value in hop_facts:
        got = hops[index].get(key) if index < len(hops) else "(no hop %d)" % (index + 1)
        if got != value:
            failures.append("hop %d: %s is %r, expected %r" % (index + 1, key, got, value))
    # The bounds hold whatever the path does.
    if len(hops) > 16 or any(h["tries"] > 3 for h in hops) or (path.get("time_ms") or 0) > 3500:
        failures.append("trace out of bounds: %d hops, time %r ms" % (len(hops), path.get("time_ms")))
    return failures


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    script, probe, daemon, case = sys.argv[1:]
    if case not in CASES:
        sys.exit("unknown case " + case)
    if (status := unavailable()) is not None:
        return status
    options, expected, hop_facts, explain_line = CASES[case]
    with Bed(script, "loc") as bed:
        failures = bed.failures

        def probe_run(*args):
            return bed("exec", "client", probe, "-n", "-t", "udp", "-si", SERVER_IP, "--locate", *args)

        up = bed("up", "--daemon", daemon, *options)
        if up.returncode != 0:
            return up_failed(up)
        for host, argv in SETUP.get(case, []):
            done = bed("exec", host, *argv)
            if done.returncode != 0:
                return "FAIL: %s on %s: %s" % (" ".join(argv), host, done.stderr)
        r = probe_run("--json")
        try:
            j = json.loads(r.stdout)
        except ValueError:
            j = {}
            failures.append("--json printed no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr))
        if r.returncode != 23:
            failures.append("exit status %d, expected 23 (the main test's)" % r.returncode)
        if j:
            failures += check_path(j.get("path") or {}, expected, hop_facts)
            if failures:
                failures.append("path: " + json.dumps(j.get("path"), indent=1))
        text = probe_run("--explain")
        if explain_line not in text.stdout:
            failures.append("--explain lacks %r:\n%s" % (explain_line, text.stdout[-2500:]))
    return report(case, failures)


if __name__ == "__main__":
    sys.exit(main())
