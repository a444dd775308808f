#!/usr/bin/env python3
"""The daemon's own verdict on the probe's requests, against the probe's exit
digits: the kernel's SIP helper, a clean path and every ALG-emulator profile
(scripts/testbed up ...). The daemon runs with --log-format json; each
transport's JSON lines must give "changed" where the probe's digit is 2,
"unchanged" where it is 1 and no line where it is 4 (the request never
arrived). On the clean path a hand-made INVITE, and SIPp's when sipp is
installed, are "unmarked". Needs root; elsewhere it exits with 77.

usage: verdict_e2e_test.py TESTBED PROBE DAEMON CASE
CASE: alg_on, alg_off or an emulator profile name."""
import json
import os
import shutil
import stat
import sys
import time

from bed_session import Bed, report, unavailable, up_failed

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import SERVER_IP  # noqa: E402
from testbed_lib.alg import BY_NAME  # noqa: E402

TRANSPORTS = ("udp", "tcp")
VERDICT_OF_DIGIT = {1: "unchanged", 2: "changed", 4: None}

# case: the arguments of "up", and the probe's exit status there.
CASES = {"alg_on": (("--alg", "on"), 22), "alg_off": (("--alg", "off"), 11)}
CASES.update({name: (("--alg", "emulator", "--profile", name), p.exit_status) for name, p in BY_NAME.items()})

# An INVITE as a softphone might write it: no self-check mark.
HAND_MADE = ("INVITE sip:someone@%(server)s SIP/2.0\r\n"
             "Via: SIP/2.0/UDP %(client)s:5070;rport;branch=z9hG4bK74bf9\r\n"
             "Max-Forwards: 70\r\nFrom: <sip:alice@example.invalid>;tag=9fxced76sl\r\n"
             "To: <sip:someone@%(server)s>\r\nCall-ID: 3848276298220188511@example.invalid\r\n"
             "CSeq: 1 INVITE\r\nContact: <sip:alice@%(client)s:5070>\r\nContent-Length: 0\r\n\r\n")
SEND_UDP = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5070))
s.settimeout(5)
s.sendto(sys.argv[2].encode(), (sys.argv[1], 5060))
s.recvfrom(65535)
"""


def json_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.startswith("{")]
    except FileNotFoundError:
        return []


def served(path):
    return [line for line in json_lines(path) if "verdict" in line]


def wait_for(path, enough, within=10.0):
    """The served lines once `enough` holds for them (the log is written a
    moment after the answers), or as they are when it does not in time."""
    end = time.monotonic() + within
    while True:
        lines = served(path)
        if enough(lines) or time.monotonic() > end:
            return lines
        time.sleep(0.1)


def json_daemon(state_dir, daemon):
    """A wrapper the bed starts as its daemon: the real one, logging JSON."""
    path = os.path.join(state_dir, "kelvaro-daemon")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" --log-format json "$@"\n' % daemon)
    os.chmod(path, stat.S_IRWXU)
    return path


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in CASES:
        sys.exit(__doc__)
    script, probe, daemon, case = sys.argv[1:]
    if (status := unavailable()) is not None:
        return status
    up_args, code = CASES[case]
    with Bed(script, "verd") as bed:
        failures = bed.failures
        up = bed("up", *up_args, "--daemon", json_daemon(bed.state_dir, daemon))
        if up.returncode != 0:
            return up_failed(up)
        log = os.path.join(bed.log_dir, "daemon.log")
        r = bed("exec", "client", probe, "-n", "-si", SERVER_IP)
        if r.returncode != code:
            failures.append("probe exit status %d, expected %d\n%s" % (r.returncode, code, r.stdout[-3000:]))
        want = {t: VERDICT_OF_DIGIT[code // (10 if t == "udp" else 1) % 10] for t in TRANSPORTS}
        lines = wait_for(log, lambda ls: all(any(l["transport"] == t for l in ls) for t in TRANSPORTS if want[t]))
        for t in TRANSPORTS:
            got = sorted({l["verdict"] for l in lines if l["transport"] == t})
            if got != ([want[t]] if want[t] else []):
                failures.append("%s: the daemon's verdicts %s, the probe's digit says %s" % (t, got, want[t]))
            if want[t] == "changed" and not all("findings" in l for l in lines if l["transport"] == t):
                failures.append("%s: a changed request without findings: %s" % (t, lines))
        if case == "alg_off":
            before = len(lines)
            foreign = [("hand-made", ["python3", "-c", SEND_UDP, SERVER_IP,
                                      HAND_MADE % {"server": SERVER_IP, "client": "10.201.0.2"}])]
            if shutil.which("sipp"):
                foreign.append(("SIPp", ["sipp", SERVER_IP, "-sn", "uac", "-m", "1", "-timeout", "5s", "-nostdin"]))
            for name, argv in foreign:
                bed("exec", "client", *argv)
                lines = wait_for(log, lambda ls: len(ls) > before)
                new = lines[before:]
                if not new or any(l["verdict"] != "unmarked" for l in new):
                    failures.append("%s INVITE: the daemon logged %s, expected unmarked" % (name, new))
                before = len(lines)
        with open(log) as f:
            text = f.read()
    return report(case, failures, "daemon log:\n" + text[-3000:])


if __name__ == "__main__":
    sys.exit(main())
