#!/usr/bin/env python3
"""mirror_wire.py against the C++ contract: mirror_wire_test.py FACTS_PROGRAM,
which prints the C++ facts as JSON."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirror_wire  # noqa: E402

FACTS = sys.argv.pop(1) if len(sys.argv) > 1 else None


class MirrorWireFacts(unittest.TestCase):
    def test_python_copy_matches(self):
        facts = json.loads(subprocess.run([FACTS], check=True, capture_output=True, text=True).stdout)
        sample = facts.pop("SOURCE_SAMPLE")
        for name, value in facts.items():
            ours = getattr(mirror_wire, name)
            self.assertEqual(list(ours) if isinstance(ours, tuple) else ours, value, name)
        self.assertEqual(mirror_wire.source_value(sample["transport"], sample["address"], sample["port"]),
                         sample["value"])


if __name__ == "__main__":
    unittest.main()
