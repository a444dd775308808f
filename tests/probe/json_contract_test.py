#!/usr/bin/env python3
"""The probe's --json output on every outcome, validated against the JSON Schema
in the repository, with the failure kinds scripts rely on.

Usage: json_contract_test.py KELVARO DAEMON SCHEMA [unittest args...]
"""
import json
import os
import socket
import subprocess
import sys
import unittest

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from servers import ListeningServer, free_port  # noqa: E402

KELVARO = DAEMON = VALIDATOR = None


def run_probe(args, stdin=None):
    p = subprocess.run([KELVARO] + args, input=stdin, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def kinds(report):
    """The failure kind of the run and of each transport (None where nothing failed)."""
    out = {"run": (report["failure"] or {}).get("kind")}
    for t in ("udp", "tcp", "tls"):
        if report.get(t) is not None:
            out[t] = (report[t]["failure"] or {}).get("kind")
    return out


class Outcomes(unittest.TestCase):
    def report(self, server_port, *extra, lp=None):
        lp = lp or free_port(socket.SOCK_DGRAM)
        rc, out, err = run_probe(["-n", "-si", "127.0.0.1", "-sp", str(server_port), "-lp", str(lp), "--json"] +
                                 list(extra))
        report = json.loads(out)  # the whole of stdout is one object
        VALIDATOR.validate(report)
        self.assertEqual(report["schema"], 2)
        self.assertEqual(report["exit_status"], rc)
        return rc, report, err

    def daemon(self, *extra):
        server = ListeningServer([DAEMON, "--address", "127.0.0.1", "--port", "0"] + list(extra))
        self.addCleanup(server.stop)
        return server.port

    def fault(self, mode):
        server = ListeningServer([sys.executable, os.path.join(HERE, "fault_server.py"), mode])
        self.addCleanup(server.stop)
        return server.port

    def test_clean_run_records_every_option(self):
        port, alt = self.daemon(), free_port()
        lp = free_port(socket.SOCK_DGRAM)
        rc, r, _ = self.report(port, "--explain", "--locate", "--alt-port", str(alt), "--tls=%d" % free_port(), lp=lp)
        self.assertEqual(rc, 11)
        self.assertEqual(r["settings"], {
            "interactive": False, "test_udp": True, "test_tcp": True, "server_ip": "127.0.0.1", "server_port": port,
            "local_port": lp, "alt_port": alt, "json": True, "explain": True, "locate": True, "tls": True,
            "tls_port": r["settings"]["tls_port"], "tls_pin": None})
        self.assertIsInstance(r["settings"]["tls_port"], int)
        self.assertEqual((r["udp"]["server_port"], r["udp"]["local_port"]), (port, lp))
        self.assertEqual((r["udp"]["failure"], r["tcp"]["failure"], r["failure"]), (None, None, None))

    def test_failures_carry_their_kind(self):
        closed = free_port()
        cases = [
            # (what, server port, extra arguments, exit status, kinds)
            ("alg", lambda: self.fault("rewrite"), ["-t", "udp"], 23, {"run": None, "udp": None, "tcp": None}),
            ("daemon down", lambda: closed, [], 44, {"run": None, "udp": "connect_refused", "tcp": "connect_refused"}),
            ("no answer", lambda: self.fault("silent"), [], 44, {"run": None, "udp": "timeout", "tcp": "timeout"}),
            ("not a mirror", lambda: self.fault("no-server"), [], 44,
             {"run": None, "udp": "not_a_mirror", "tcp": "not_a_mirror"}),
            ("bad option", lambda: closed, ["--alt-port", "x"], 1, {"run": "invalid_settings"}),
        ]
        for what, port, extra, status, expected in cases:
            with self.subTest(what):
                rc, r, _ = self.report(port(), *extra)
                self.assertEqual(rc, status)
                self.assertEqual(kinds(r), expected)
                for failure, text in ((r["failure"], r["error"]), (r["udp"] and r["udp"]["failure"],
                                                                   r["udp"] and r["udp"]["error"])):
                    if failure:
                        self.assertEqual(failure["text"], text)  # the schema 1 text stays beside the kind

    def test_busy_local_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            rc, r, _ = self.report(self.daemon(), lp=s.getsockname()[1])
        self.assertEqual(rc, 41)
        self.assertEqual(kinds(r), {"run": None, "udp": "local_port_busy", "tcp": None})

    def test_tls_handshake_with_a_plain_port_fails(self):
        port = self.daemon()
        rc, r, _ = self.report(port, "--tls=%d" % port, "-t", "udp")
        self.assertEqual(rc, 13)
        self.assertEqual(r["settings"]["tls_port"], port)
        self.assertEqual(r["tls"]["server_port"], port)
        with_tls = " tls" in run_probe(["--version"])[1]
        self.assertEqual(kinds(r)["tls"], "tls_handshake_failed" if with_tls else "tls_unavailable")


class Interaction(unittest.TestCase):
    def test_interactive_json_keeps_stdout_json(self):
        server = ListeningServer([DAEMON, "--address", "127.0.0.1", "--port", "0"])
        self.addCleanup(server.stop)
        answers = "\nn\n127.0.0.1\n%d\n%d\n\n\n" % (server.port, free_port(socket.SOCK_DGRAM))
        rc, out, err = run_probe(["--json"], stdin=answers)
        self.assertEqual(rc, 13, out + err)
        VALIDATOR.validate(json.loads(out))
        for prompt in ("Perform the SIP UDP ALG test?", "Server where Kelvaro daemon is running:", "- IP: ",
                       "Test ended, press any key to exit..."):
            self.assertIn(prompt, err)

    def test_unknown_long_option_is_only_warned_about(self):
        args = ["-n", "-si", "127.0.0.1", "-sp", str(free_port()), "-lp", str(free_port(socket.SOCK_DGRAM)), "-t"]
        plain = run_probe(args + ["tcp"])
        rc, out, err = run_probe(args + ["tcp", "--jsno"])
        self.assertEqual((rc, out), plain[:2])
        self.assertEqual(err, "WARNING: unknown option --jsno ignored\n" + plain[2])

    def test_version(self):
        for program in (KELVARO, DAEMON):
            with self.subTest(program):
                p = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertRegex(p.stdout, r"^kelvaro(-daemon)? \d+\.\d+\.\d+ \(features:[a-z ]*\)\n$")


if __name__ == "__main__":
    KELVARO, DAEMON = sys.argv[1], sys.argv[2]
    with open(sys.argv[3]) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    VALIDATOR = jsonschema.Draft202012Validator(schema)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
