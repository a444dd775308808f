"""What every single-case test of the bed does around its checks: skip
without root, a bed of its own (its own ID and state directory), the bed
taken down whatever happens, and the failures printed in one format."""

import os
import shutil
import subprocess
import sys
import tempfile

SKIP_CODE = 77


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
