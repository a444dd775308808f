#!/usr/bin/env python3
"""The daemon's own verdict on the probe's requests, against the probe's exit
digits: the kernel's SIP helper and a clean path (scripts/testbed up ...;
emulator_profile_test.py does the same through every emulator profile). The daemon runs with --log-format json; each
transport's JSON lines must give "changed" where the probe's digit is 2,
"unchanged" where it is 1 and no line where it is 4 (the request never
arrived). On the clean path a hand-made INVITE, and SIPp's when sipp is
installed, are "unmarked". Needs root; elsewhere it exits with 77.

usage: verdict_e2e_test.py TESTBED PROBE DAEMON CASE
CASE: alg_on or alg_off."""
import os
import shutil
import sys

from bed_session import Bed, check_verdicts, json_daemon, report, unavailable, up_failed, wait_for

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import SERVER_IP  # noqa: E402

# case: the arguments of "up", and the probe's exit status there.
CASES = {"alg_on": (("--alg", "on"), 22), "alg_off": (("--alg", "off"), 11)}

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
        lines = check_verdicts(log, code, failures)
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
