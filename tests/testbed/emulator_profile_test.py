#!/usr/bin/env python3
"""The real probe and the real daemon through each profile of our own SIP ALG
emulator (scripts/testbed up --alg emulator --profile NAME --alt-port 5062),
one bed per profile and every expectation of the profile in one table:
- the probe's exit status, the profile's own (testbed_lib.alg);
- the daemon's own verdict (its JSON log) against the probe's digits;
- the lines the daemon received changed as the profile says, and the NAT's
  facts (public port and mapping, the alternate port's scope);
- the probe's diagnosis: the facts --json must give (every change's hunk,
  role and kind, public address, port kept, answer rewriting, mapping,
  alternate-port scope, advice) and what --explain must say, all written
  down here before the run. A wrong or misleading explanation fails.
Needs root; elsewhere it exits with SKIP_CODE.

usage: emulator_profile_test.py TESTBED PROBE DAEMON PROFILE"""
import json
import os
import sys

from bed_session import (TRANSPORTS as BOTH, Bed, check_verdicts, digit, fact, json_daemon, profile_arguments,
                         report, unavailable, up_failed)

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import CLIENT_IP, ROUTER_WAN_IP as PUB, SERVER_IP  # noqa: E402
from testbed_lib.layout import SERVER_PRIVATE_IP  # noqa: E402
from testbed_lib.alg import BY_NAME  # noqa: E402

ALT = "5062"
LABEL = {"udp": "UDP", "tcp": "TCP"}

SWITCH_OFF = "Switch the SIP ALG off in your router (it may be called SIP helper, SIP passthrough or SIP fixup)."
HARMLESS = ("These changes are harmless; if calls still fail, switch the SIP ALG off in your router (it may be "
            "called SIP helper, SIP passthrough or SIP fixup).")
USE_ALT = "If you cannot switch it off, use port 5062 for SIP: the request to it came through unchanged."
USE_TCP = "Or use SIP over TCP: it came through unchanged."
SYMMETRIC = ("Your router gives each destination its own public port (a symmetric NAT): calls through it need a "
             "relay on the provider's side.")
BLOCKED = ("Port 5060 is blocked on the way (no answer came back), but port 5062 of the same server answered: use "
           "port 5062 for SIP, the request to it came through unchanged.")

REWRITTEN = "the request was rewritten on the way: a SIP ALG is active."
ONLY_ALLOWED = ("the request arrived changed, but only in ways SIP's rules allow: a SIP-aware device (a proxy or a "
                "SIP ALG) is on the way.")
ANSWERS = ("the request arrived unchanged, but the daemon's answer was rewritten on its way back: a SIP ALG is "
           "active.")
CLEAN = "the request arrived unchanged: no SIP ALG on the way."

# Said of no profile: each rewrites only what the probe can name.
NEVER = ["cannot explain", "calls may fail in odd ways"]

P2P = "private_to_public"
KERNEL_LIKE = ["2c2 via %s" % P2P, "8c8 contact %s" % P2P, "11c11 content_length length_corrected",
               "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P]
NAME_FORM = "name_form"


def expect(udp, tcp=None, received=None, nat=None):
    """One profile's expectations. udp, tcp: each transport's diagnosis (see
    side(); tcp as udp when left out). received: per transport, substrings
    of the lines the daemon must have received changed. nat: per transport,
    --json facts (key path -> value) that show what the NAT did."""
    return {"udp": udp, "tcp": tcp if tcp is not None else udp, "received": received or {}, "nat": nat or {}}


def side(changes, advice, headline=REWRITTEN, facts=None, has=(), lacks=()):
    """One transport's diagnosis. changes: "NOTE ROLE KIND" (+port when a
    port changed with it; NOTE "-" for a change that no hunk shows)."""
    return {"changes": changes, "advice": advice, "headline": headline, "facts": facts or {},
            "has": list(has), "lacks": list(lacks)}


STANDARD_ONLY = {"alternate.result": 1, "alternate.alg_scope": "standard_port_only"}

# The emulator drops a UDP INVITE and closes the TCP connection that carried one.
DROPPED = [side([], [BLOCKED], headline="the test failed: %s." % failure,
                facts={"result": 4, "public_address": None, "alternate.result": 1, "alternate.alg_scope": "unknown"},
                lacks=["Run the test again"])
           for failure in ("Timeout receiving the responses via UDP: execution expired",
                           "Couldn't receive the responses via TCP: end of file reached")]

EXPECTED = {
    "via-contact": expect(
        side(["2c2 via %s" % P2P, "8c8 contact %s" % P2P], [SWITCH_OFF, USE_ALT],
             facts=dict(STANDARD_ONLY, public_address=PUB, port_kept=True, received_rewritten=False),
             has=["via: your address %s was replaced by the public address %s. " % (CLIENT_IP, PUB)]),
        received={t: ["Via: SIP/2.0/%s %s:5060;rport" % (t.upper(), PUB),
                      "Contact: <sip:0123@%s:5060;transport=%s>" % (PUB, t)] for t in BOTH},
        nat={"udp": {"port_kept": True, "alternate.mapping": "endpoint_independent",
                     "alternate.alg_scope": "standard_port_only"}}),
    "mapped-port": expect(
        side(["2c2 via %s +port" % P2P, "8c8 contact %s +port" % P2P, "11c11 content_length length_corrected",
              "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P, "18c18 sdp_m port_changed +port"], [SWITCH_OFF],
             facts={"public_port": 45060, "port_kept": False, "alternate.mapping": "endpoint_independent",
                    "alternate.alg_scope": "every_port"},
             has=["and the port 5060 by 45060, the public port the daemon saw",
                  "The router changes the audio port in the SDP"]),
        side(["2c2 via %s +port" % P2P, "8c8 contact %s +port" % P2P, "11c11 content_length length_corrected",
              "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P, "18c18 sdp_m port_changed +port"], [SWITCH_OFF],
             facts={"alternate.alg_scope": "every_port"}, has=["the public port the daemon saw"]),
        received={"udp": ["Via: SIP/2.0/UDP %s:45060;rport" % PUB, "Contact: <sip:0123@%s:45060;" % PUB,
                          "c=IN IP4 " + PUB, "m=audio 4"],
                  "tcp": ["Via: SIP/2.0/TCP %s:" % PUB, "c=IN IP4 " + PUB, "m=audio 4"]},
        nat={"udp": {"port_kept": False, "public_port": 45060, "alternate.mapping": "endpoint_independent",
                     "alternate.alg_scope": "every_port"}}),
    "call-id": expect(
        side(["2c2 via %s" % P2P, "6c6 call_id %s" % P2P, "8c8 contact %s" % P2P], [SWITCH_OFF, USE_ALT],
             facts=STANDARD_ONLY, has=["call_id: your address %s was replaced by the public address" % CLIENT_IP]),
        received={t: ["Via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "@" + PUB] for t in BOTH}),
    "sdp-note": expect(
        side(["11c11 content_length length_corrected", "14c14 sdp_o %s" % P2P, "16c16,17 sdp_c %s" % P2P,
              "16c16,17 added private_address_added"], [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=['added: "i=original address %s" was added, carrying your private address %s. '
                  % (CLIENT_IP, CLIENT_IP)]),
        received={t: ["i=original address " + CLIENT_IP, "c=IN IP4 " + PUB] for t in BOTH}),
    "stale-length": expect(
        side(["14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P, "- content_length length_stale"],
             [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=["content_length: Content-Length says 246 bytes, the body has 250. ", "reads only the first 246"]),
        side(["14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P, "24c24 sdp_a body_cut", "- content_length length_stale"],
             [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=["content_length: Content-Length says 246 bytes, the body has 250. ",
                  "sdp_a: the body arrived cut off."]),
        received={t: ["c=IN IP4 " + PUB] for t in BOTH}),
    "proxy": expect(
        side(["1a2 added proxy_header_added", "3c4,5 max_forwards max_forwards_decremented",
              "3c4,5 added proxy_header_added"], [HARMLESS, USE_ALT], headline=ONLY_ALLOWED, facts=STANDARD_ONLY,
             has=["added its own Via header", "Record-Route", "Max-Forwards went down from 5 to 4"],
             lacks=["a SIP ALG is active", SWITCH_OFF]),
        received={t: ["Via: SIP/2.0/%s %s:" % (t.upper(), PUB), ";branch=z9hG4bKalgemu",
                      "Record-Route: <sip:%s;lr>" % PUB, "Max-Forwards: 4"] for t in BOTH}),
    "server-private": expect(
        side(["1c1 request_line server_address_replaced", "4c4 to server_address_replaced"],
             [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=["request_line: the server's address %s was replaced by %s. " % (SERVER_IP, SERVER_PRIVATE_IP),
                  "to: the server's address"],
             lacks=["port was", "a port", "your address"]),
        received={t: ["INVITE sip:kelvaro-daemon@%s:5060 SIP/2.0" % SERVER_PRIVATE_IP,
                      "To: <sip:kelvaro-daemon@%s:5060>" % SERVER_PRIVATE_IP] for t in BOTH}),
    "answers-only": expect(
        side([], [SWITCH_OFF, USE_ALT], headline=ANSWERS,
             facts=dict(STANDARD_ONLY, result=1, received_rewritten=True, public_address=PUB),
             has=["received=%s" % CLIENT_IP, "while the daemon saw %s" % PUB], lacks=["Nothing to do", "no SIP ALG"]),
        nat={t: {"received_rewritten": True, "public_address": PUB} for t in BOTH}),
    "drop-5060": expect(*DROPPED, nat={t: {"alternate.result": 1} for t in BOTH}),
    "udp-only": expect(
        side(KERNEL_LIKE, [SWITCH_OFF, USE_ALT, USE_TCP, SYMMETRIC],
             facts=dict(STANDARD_ONLY, port_kept=False, **{"alternate.mapping": "endpoint_dependent"})),
        side([], ["Nothing to do for SIP over TCP: it came through unchanged."], headline=CLEAN,
             facts={"result": 1, "alternate.alg_scope": "none"}),
        received={"udp": ["Via: SIP/2.0/UDP %s:5060;" % PUB, "c=IN IP4 " + PUB]},
        nat={"udp": {"port_kept": False, "alternate.mapping": "endpoint_dependent"}}),
    "lower-case": expect(
        side(["2,11c2,11 via %s" % P2P]
             + ["2,11c2,11 %s %s" % (r, NAME_FORM) for r in ("max_forwards", "to", "from", "call_id", "cseq")]
             + ["2,11c2,11 contact %s" % P2P]
             + ["2,11c2,11 %s %s" % (r, NAME_FORM) for r in ("allow", "content_type", "content_length")],
             [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=['max_forwards: the header name "Max-Forwards" arrived as "max-forwards". Only the header name',
                  "harmless by SIP's rules"]),
        received={t: ["via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "contact: <sip:0123@%s:5060;" % PUB,
                      "call-id: "] for t in BOTH}),
    "compact": expect(
        side(["2c2 via %s" % P2P, "4,6c4,6 to %s" % NAME_FORM, "4,6c4,6 from %s" % NAME_FORM,
              "4,6c4,6 call_id %s" % NAME_FORM, "8c8 contact %s" % P2P, "10,11c10,11 content_type %s" % NAME_FORM,
              "10,11c10,11 content_length length_corrected", "14c14 sdp_o %s" % P2P, "16c16 sdp_c %s" % P2P],
             [SWITCH_OFF, USE_ALT],
             facts=dict(STANDARD_ONLY, port_kept=False, **{"alternate.mapping": "endpoint_independent"}),
             has=['to: the header name "To" arrived as "t". ']),
        received={t: ["v: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "m: <sip:0123@%s:5060;" % PUB, "l: ",
                      "c=IN IP4 " + PUB] for t in BOTH},
        nat={"udp": {"port_kept": False, "alternate.mapping": "endpoint_independent"}}),
    # The request shrinks to some 400 bytes: the daemon must still answer it over UDP.
    "strip-sdp": expect(
        side(["11,24c11 content_length length_corrected"] + ["11,24c11 removed body_removed"] * 13,
             [SWITCH_OFF, USE_ALT], facts=STANDARD_ONLY,
             has=["removed: 13 lines, \"\" to \"a=ptime:20\". The router removed the SDP body"]),
        received={t: ["Content-Length: 0"] for t in BOTH}),
    "random-nat": expect(
        side(KERNEL_LIKE, [SWITCH_OFF, SYMMETRIC],
             facts={"port_kept": False, "alternate.mapping": "endpoint_dependent",
                    "alternate.alg_scope": "every_port"}),
        side(KERNEL_LIKE, [SWITCH_OFF], facts={"alternate.alg_scope": "every_port"}),
        received={t: ["Via: SIP/2.0/%s %s:5060;" % (t.upper(), PUB), "c=IN IP4 " + PUB] for t in BOTH},
        nat={"udp": {"port_kept": False, "alternate.mapping": "endpoint_dependent",
                     "alternate.alg_scope": "every_port"}}),
}
# UDP facts that are TCP's only by chance (its local port is the system's choice).
UDP_ONLY_FACTS = {"public_port", "port_kept", "alternate.mapping"}


def changes_of(outcome):
    found = []
    for h in outcome["hunks"]:
        for c in h["changes"]:
            found.append("%s %s %s%s" % (h["note"], c["role"], c["kind"], " +port" if c["port_changed"] else ""))
    for c in outcome["message_changes"]:
        found.append("- %s %s%s" % (c["role"], c["kind"], " +port" if c["port_changed"] else ""))
    return found


def explained(text, t):
    """The --explain section of one transport."""
    part = text.partition("\n\nExplanation:\n")[2]
    start = part.find("\n%s: " % LABEL[t])
    if start < 0:
        return None
    end = part.find("\n\n", start + 1)
    return part[start + 1:] if end < 0 else part[start + 1:end]


def check_received(profile, j, failures):
    """What the daemon received, as --json shows it, and the NAT's facts."""
    want, code = EXPECTED[profile], BY_NAME[profile].exit_status
    for t in BOTH:
        got = [line for h in (j[t]["hunks"] or []) for line in h["received"]]
        for text in want["received"].get(t, []):
            if not any(text in line for line in got):
                failures.append("%s: no received line holds %r; changed lines: %s" % (t, text, got))
        if t not in want["received"] and digit(code, t) == 1 and got:
            failures.append("%s: expected no change, the daemon received %s" % (t, got))
        for path, value in want["nat"].get(t, {}).items():
            if fact(j[t], path) != value:
                failures.append("%s: %s is %r, expected %r" % (t, path, fact(j[t], path), value))


def check(profile, j, text, failures):
    """The diagnosis: --json's facts and what --explain says."""
    want, code = EXPECTED[profile], BY_NAME[profile].exit_status
    if j["exit_status"] != code:
        failures.append("--json exit_status %r, expected %d" % (j["exit_status"], code))
    for t in BOTH:
        w, o = want[t], j[t]
        if changes_of(o) != w["changes"]:
            failures.append("%s changes:\n  got      %s\n  expected %s" % (t, changes_of(o), w["changes"]))
        for c in (c for h in o["hunks"] for c in h["changes"]):
            if c["kind"] == P2P and c["replaced_by"] != PUB:
                failures.append("%s %s replaced by %r" % (t, c["role"], c["replaced_by"]))
            if c["kind"] == "server_address_replaced" and c["replaced_by"] != SERVER_PRIVATE_IP:
                failures.append("%s %s replaced by %r" % (t, c["role"], c["replaced_by"]))
        facts = dict({"result": digit(code, t), "public_address": PUB}, **w["facts"])
        for path, value in facts.items():
            if t == "tcp" and want["tcp"] is want["udp"] and path in UDP_ONLY_FACTS:
                continue
            if fact(o, path) != value:
                failures.append("%s %s is %r, expected %r" % (t, path, fact(o, path), value))
        if o["advice"] != w["advice"]:
            failures.append("%s advice:\n  got      %s\n  expected %s" % (t, o["advice"], w["advice"]))
        section = explained(text, t)
        if section is None:
            failures.append("--explain has no %s section:\n%s" % (LABEL[t], text[-3000:]))
            continue
        if not section.startswith("%s: %s\n" % (LABEL[t], w["headline"])):
            failures.append("--explain %s begins %r, expected %r" % (t, section.split("\n")[0], w["headline"]))
        told = [line.partition("What to do: ")[2] for line in section.split("\n") if "What to do: " in line]
        if told != w["advice"]:
            failures.append("--explain %s advises %s, expected %s" % (t, told, w["advice"]))
        for s in w["has"]:
            if s not in section:
                failures.append("--explain %s does not say %r:\n%s" % (t, s, section))
        for s in w["lacks"] + NEVER:
            if s in section:
                failures.append("--explain %s says %r:\n%s" % (t, s, section))


def tail(path, size=3000):
    try:
        with open(path) as f:
            return f.read()[-size:]
    except FileNotFoundError:
        return "(none)"


def main():
    script, probe, daemon, profile = profile_arguments(__doc__, EXPECTED, BY_NAME)
    if (status := unavailable()) is not None:
        return status
    code = BY_NAME[profile].exit_status
    shown = ""
    with Bed(script, "prof") as bed:
        failures = bed.failures
        up = bed("up", "--alg", "emulator", "--profile", profile, "--daemon", json_daemon(bed.state_dir, daemon),
                 "--alt-port", ALT)
        if up.returncode != 0:
            return up_failed(up)
        daemon_log = os.path.join(bed.log_dir, "daemon.log")
        plain = bed("exec", "client", probe, "-n", "-si", SERVER_IP)
        if plain.returncode != code:
            failures.append("exit status %d, expected %d\n%s" % (plain.returncode, code, plain.stdout[-4000:]))
        check_verdicts(daemon_log, code, failures)
        r = bed("exec", "client", probe, "-n", "-si", SERVER_IP, "--alt-port", ALT, "--json")
        try:
            j = json.loads(r.stdout)
        except ValueError:
            failures.append("--json printed no JSON (exit %d): %s" % (r.returncode, r.stdout[-2000:] + r.stderr))
            j = None
        if j is not None:
            if r.returncode != code:
                failures.append("--json run exited %d, expected %d" % (r.returncode, code))
            check_received(profile, j, failures)
            e = bed("exec", "client", probe, "-n", "-si", SERVER_IP, "--alt-port", ALT, "--explain")
            check(profile, j, e.stdout, failures)
            shown = "--explain output:\n" + e.stdout.partition("\nReturn code:")[2]
        shown += "\nemulator log:\n" + tail(os.path.join(bed.log_dir, "alg.log"))
        shown += "\ndaemon log:\n" + tail(daemon_log)
    return report(profile, failures, shown)


if __name__ == "__main__":
    sys.exit(main())
