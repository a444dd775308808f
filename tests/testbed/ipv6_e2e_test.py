#!/usr/bin/env python3
"""The probe over the bed's IPv6 path (kelvaro --ipv6): the kernel's SIP
helper behind NAT66 rewrites the IPv6 request where it rewrites the IPv4
one; with the helper off, or on without NAT66 (a firewall that inspects SIP
but translates nothing), the request arrives unchanged. Needs root and a
kernel with IPv6 NAT and the SIP helper for IPv6; elsewhere it exits with
SKIP_CODE.

With the helper behind NAT66, --locate names the router as the hop that
rewrites on the IPv6 path; with the helper on but no NAT66 (IPv4 still
masqueraded and rewritten), --both compares the families.

usage: ipv6_e2e_test.py TESTBED PROBE DAEMON CASE
CASE: helper_nat66 | helper_off | helper_no_nat | locate | both"""
import json
import os
import sys
import tempfile

from bed_session import SKIP_CODE, Bed, report, unavailable, up_failed

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib.layout import CLIENT_IP6, ROUTER_LAN_IP6, ROUTER_WAN_IP6, SERVER_IP, SERVER_IP6  # noqa: E402

P2P = "private_to_public"
# As measured on the kernel's helper: over UDP from 5060 Via and Contact (in
# brackets), over TCP from another port only the body and its length.
KERNEL_CHANGES = {
    "udp": ["2c2 via %s" % P2P, "8c8 contact %s" % P2P, "11c11 content_length length_corrected",
            "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P],
    "tcp": ["11c11 content_length length_corrected", "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P],
}
CASES = {
    # case: (testbed up options, exit status, changes per transport)
    "helper_nat66": (["--alg", "on"], 22, KERNEL_CHANGES),
    "helper_off": (["--alg", "off"], 11, {"udp": [], "tcp": []}),
    "helper_no_nat": (["--alg", "on", "--no-nat66"], 11, {"udp": [], "tcp": []}),
}
# Cases that run something else than the plain --ipv6 run: testbed up options.
OTHER_CASES = {"locate": ["--alg", "on"], "both": ["--alg", "on", "--no-nat66"]}
SERVER_NAME = "server.bed.invalid"  # both of the server's addresses, in a hosts file of the probe's own


def changes_of(outcome):
    return ["%s %s %s" % (h["note"], c["role"], c["kind"]) for h in outcome["hunks"] for c in h["changes"]]


def rewritten_lines(outcome):
    """(sent, received) of every changed line but Content-Length."""
    return [(c["sent"], c["received"]) for h in outcome["hunks"] for c in h["changes"]
            if c["role"] != "content_length"]


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in {**CASES, **OTHER_CASES}:
        sys.exit(__doc__)
    script, probe, daemon, case = sys.argv[1:]
    status = unavailable()
    if status is not None:
        return status if isinstance(status, int) else sys.exit(status)
    options, code, expected = CASES.get(case, (OTHER_CASES.get(case), None, None))
    with Bed(os.path.abspath(script), "v6" + case) as bed:
        up = bed("up", "--daemon", os.path.abspath(daemon), *options)
        if up.returncode != 0:
            return report(case, [up_failed(up)])
        st = dict(line.split("=", 1) for line in bed("status").stdout.splitlines() if "=" in line)
        if st.get("ipv6") != "yes":
            print("SKIPPED: the bed has no IPv6 path here (%s)" % st.get("ipv6"))
            return SKIP_CODE
        if case == "locate":
            return report(case, bed.failures + check_locate(bed, probe))
        if case == "both":
            return report(case, bed.failures + check_both(bed, probe))
        r = bed("exec", "client", probe, "-n", "-si", SERVER_IP6, "--ipv6", "--json")
        try:
            j = json.loads(r.stdout)
        except ValueError:
            return report(case, bed.failures + ["no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr)])
        failures = bed.failures
        if r.returncode != code:
            failures.append("exit status %d, expected %d" % (r.returncode, code))
        for t in ("udp", "tcp"):
            o = j[t]
            if o["local_address"] != CLIENT_IP6:
                failures.append("%s sent from %s, expected %s" % (t, o["local_address"], CLIENT_IP6))
            public = ROUTER_WAN_IP6 if "--no-nat66" not in options else CLIENT_IP6
            if o["public_address"] != public:
                failures.append("%s: the daemon saw %s, expected %s" % (t, o["public_address"], public))
            if changes_of(o) != expected[t]:
                failures.append("%s changes:\n  got      %s\n  expected %s" % (t, changes_of(o), expected[t]))
            for sent, received in rewritten_lines(o):
                if received != sent.replace(CLIENT_IP6, ROUTER_WAN_IP6):
                    failures.append("%s: %r became %r, expected only the address replaced" % (t, sent, received))
        if case == "helper_nat66":
            via = [s for s, _ in rewritten_lines(j["udp"]) if s.startswith("Via:")]
            if not via or "[%s]:5060" % CLIENT_IP6 not in via[0]:
                failures.append("udp: no rewritten Via with the bracketed address: %s" % via)
        return report(case, failures)


def check_locate(bed, probe):
    """The router quotes the request as it came in; the daemon got it rewritten: the rewrite is after hop 1."""
    r = bed("exec", "client", probe, "-n", "-t", "udp", "-si", SERVER_IP6, "--ipv6", "--locate", "--json")
    try:
        path = json.loads(r.stdout)["path"] or {}
    except ValueError:
        return ["no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr)]
    failures = [] if r.returncode == 23 else ["exit status %d, expected 23" % r.returncode]
    expected = {"located": True, "rewritten_after_hop": 1, "box": "your_router",
                "verdict": "rewritten between hop 1 (%s) and hop 2 (%s)" % (ROUTER_LAN_IP6, SERVER_IP6)}
    for key, value in expected.items():
        if path.get(key) != value:
            failures.append("path.%s is %r, expected %r" % (key, path.get(key), value))
    hops = path.get("hops") or [{}]
    if (hops[0].get("address"), hops[0].get("rewritten")) != (ROUTER_LAN_IP6, False):
        failures.append("hop 1 (the router's ICMPv6 time exceeded): %r" % hops[0])
    text = bed("exec", "client", probe, "-n", "-t", "udp", "-si", SERVER_IP6, "--ipv6", "--locate", "--explain")
    advice = "What to do: Switch the SIP ALG off in your router at %s." % ROUTER_LAN_IP6
    if advice not in text.stdout:
        failures.append("--explain lacks %r:\n%s" % (advice, text.stdout[-2000:]))
    return failures


def check_both(bed, probe):
    """IPv4 is masqueraded and rewritten, IPv6 is routed and left alone: --both says so, exit status IPv4's."""
    with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
        hosts.write("%s %s\n%s %s\n" % (SERVER_IP, SERVER_NAME, SERVER_IP6, SERVER_NAME))
        hosts.flush()
        os.chmod(hosts.name, 0o644)

        def run(*extra):
            # The name resolves in the client's own mount namespace only.
            return bed("exec", "client", "unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                       hosts.name, probe, "-n", "-si", SERVER_NAME, "--both", *extra)

        r = run("--json")
        text = run("--explain")
    try:
        j = json.loads(r.stdout)
    except ValueError:
        return ["no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr)]
    failures = [] if (r.returncode, text.returncode) == (22, 22) else \
        ["exit status %d and %d, expected 22 (IPv4's)" % (r.returncode, text.returncode)]
    four, six = j["families"]["ipv4"], j["families"]["ipv6"]
    if (four["exit_status"], six["exit_status"]) != (22, 11):
        failures.append("family statuses %r, %r, expected 22 and 11" % (four["exit_status"], six["exit_status"]))
    if six["udp"]["local_address"] != CLIENT_IP6:
        failures.append("IPv6 run sent from %r" % six["udp"]["local_address"])
    line = "IPv4 is rewritten, IPv6 is clean: prefer IPv6 for SIP."
    if line not in text.stdout or text.stdout.find("#     IPv4") > text.stdout.find("#     IPv6"):
        failures.append("--both --explain lacks the family blocks or %r:\n%s" % (line, text.stdout[-3000:]))
    return failures


if __name__ == "__main__":
    sys.exit(main())
