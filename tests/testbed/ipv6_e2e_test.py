#!/usr/bin/env python3
"""The probe over the bed's IPv6 path (kelvaro --ipv6): the kernel's SIP
helper behind NAT66 rewrites the IPv6 request where it rewrites the IPv4
one; with the helper off, or on without NAT66 (a firewall that inspects SIP
but translates nothing), the request arrives unchanged. Needs root and a
kernel with IPv6 NAT and the SIP helper for IPv6; elsewhere it exits with
SKIP_CODE.

usage: ipv6_e2e_test.py TESTBED PROBE DAEMON CASE
CASE: helper_nat66 | helper_off | helper_no_nat"""
import json
import os
import sys

from bed_session import SKIP_CODE, Bed, report, unavailable, up_failed

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib.layout import CLIENT_IP6, ROUTER_WAN_IP6, SERVER_IP6  # noqa: E402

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


def changes_of(outcome):
    return ["%s %s %s" % (h["note"], c["role"], c["kind"]) for h in outcome["hunks"] for c in h["changes"]]


def rewritten_lines(outcome):
    """(sent, received) of every changed line but Content-Length."""
    return [(c["sent"], c["received"]) for h in outcome["hunks"] for c in h["changes"]
            if c["role"] != "content_length"]


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in CASES:
        sys.exit(__doc__)
    script, probe, daemon, case = sys.argv[1:]
    status = unavailable()
    if status is not None:
        return status if isinstance(status, int) else sys.exit(status)
    options, code, expected = CASES[case]
    with Bed(os.path.abspath(script), "v6" + case) as bed:
        up = bed("up", "--daemon", os.path.abspath(daemon), *options)
        if up.returncode != 0:
            return report(case, [up_failed(up)])
        st = dict(line.split("=", 1) for line in bed("status").stdout.splitlines() if "=" in line)
        if st.get("ipv6") != "yes":
            print("SKIPPED: the bed has no IPv6 path here (%s)" % st.get("ipv6"))
            return SKIP_CODE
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


if __name__ == "__main__":
    sys.exit(main())
