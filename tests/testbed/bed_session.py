"""What every single-case test of the bed does around its checks: skip
without root, a bed of its own (its own ID and state directory), the bed
taken down whatever happens, the failures printed in one format, and the
facts several tests read: the probe's exit digits, the daemon's verdicts in
its JSON log."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP_CODE = 77  # ctest's SKIP_RETURN_CODE in tests/testbed/CMakeLists.txt
TRANSPORTS = ("udp", "tcp")


def unavailable():
    """None where a bed can be built; else the test's status: a skip, or why it fails."""
    if os.geteuid() != 0:
        print("SKIPPED: the test bed needs root (network namespaces, nftables)")
        return SKIP_CODE
    if not shutil.which("ip") or not shutil.which("nft"):
        return "FAIL: ip (iproute2) and nft (nftables) are needed; scripts/setup installs them"
    return None


def profile_arguments(usage, expected, profiles):
    """SCRIPT PROBE DAEMON PROFILE from the command line of a test run once per
    emulator profile; exits when they are wrong or when the test's table of
    expectations and the emulator's profiles differ."""
    if len(sys.argv) != 5:
        sys.exit(usage)
    if set(expected) != set(profiles):
        sys.exit("FAIL: the profiles %s and the expectations here %s differ" % (sorted(profiles), sorted(expected)))
    if sys.argv[4] not in expected:
        sys.exit("unknown profile " + sys.argv[4])
    return sys.argv[1:]


def digit(exit_status, transport):
    """The probe's result for one transport: its exit status is UDP's digit then TCP's."""
    return exit_status // (10 if transport == "udp" else 1) % 10


def fact(outcome, path):
    """The value at a dotted `path` in a JSON object, None where it stops."""
    for key in path.split("."):
        outcome = outcome.get(key) if isinstance(outcome, dict) else None
    return outcome


class Bed:
    """`with Bed(script, "alg") as bed:` ... `bed("up", ...)`; down on leaving.
    Failures found on the way go into `bed.failures`."""

    def __init__(self, script, name):
        self.script = script
        self.state_dir = tempfile.mkdtemp(prefix="sondar-%s-" % name)
        self.id = "%s%d" % (name[:4], os.getpid() % 10**7)
        self.env = dict(os.environ, TESTBED_ID=self.id, TESTBED_STATE_DIR=self.state_dir)
        self.log_dir = os.path.join(self.state_dir, "sondar-testbed-" + self.id)
        self.failures = []

    def __call__(self, *args):
        return subprocess.run([self.script, *args], env=self.env, capture_output=True, text=True, timeout=120)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        down = self("down")
        if down.returncode != 0:
            self.failures.append("testbed down failed: " + down.stderr)
        shutil.rmtree(self.state_dir, ignore_errors=True)
        return False


def up_failed(up):
    return "FAIL: testbed up failed (%d):\n%s%s" % (up.returncode, up.stdout, up.stderr)


def report(name, failures, extra=""):
    """The test's exit status: 0 when nothing failed, else 1 after the list."""
    if not failures:
        print("OK: " + name)
        return 0
    print("FAIL %s (%d):" % (name, len(failures)))
    for f in failures:
        print("  - " + f.replace("\n", "\n    "))
    if extra:
        print(extra)
    return 1


def json_daemon(state_dir, daemon):
    """A wrapper the bed starts as its daemon: the real one, logging JSON."""
    path = os.path.join(state_dir, "kelvaro-daemon")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" --log-format json "$@"\n' % daemon)
    os.chmod(path, stat.S_IRWXU)
    return path


def served(path):
    """The daemon's JSON lines about requests it served, from its log at `path`."""
    try:
        with open(path) as f:
            return [line for line in map(json.loads, (l for l in f if l.startswith("{"))) if "verdict" in line]
    except FileNotFoundError:
        return []


def wait_for(path, enough, within=10.0):
    """The served lines once `enough` holds for them (the log is written a
    moment after the answers), or as they are when it does not in time."""
    end = time.monotonic() + within
    while True:
        lines = served(path)
        if enough(lines) or time.monotonic() > end:
            return lines
        time.sleep(0.1)


VERDICT_OF_DIGIT = {1: "unchanged", 2: "changed", 4: None}


def check_verdicts(log, exit_status, failures):
    """The daemon's verdicts on one probe run against the probe's digits:
    "changed" where it is 2, "unchanged" where it is 1 and no line where it
    is 4 (the request never arrived). Answers the served lines."""
    want = {t: VERDICT_OF_DIGIT[digit(exit_status, t)] for t in TRANSPORTS}
    lines = wait_for(log, lambda ls: all(any(l["transport"] == t for l in ls) for t in TRANSPORTS if want[t]))
    for t in TRANSPORTS:
        got = sorted({l["verdict"] for l in lines if l["transport"] == t})
        if got != ([want[t]] if want[t] else []):
            failures.append("%s: the daemon's verdicts %s, the probe's digit says %s" % (t, got, want[t]))
        if want[t] == "changed" and not all("findings" in l for l in lines if l["transport"] == t):
            failures.append("%s: a changed request without findings: %s" % (t, lines))
    return lines
