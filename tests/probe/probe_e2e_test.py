#!/usr/bin/env python3
"""End-to-end tests of the real probe binary over loopback, against the real
mirror daemon and against a scriptable fault server.

Usage: probe_e2e_test.py KELVARO DAEMON [unittest args...]
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from servers import ListeningServer, free_port  # noqa: E402

KELVARO = DAEMON = None
PLUS, MINUS = "+" * 58, "-" * 58


def run_probe(args, stdin=None, timeout=30):
    p = subprocess.run([KELVARO] + args, input=stdin, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class ProbeCase(unittest.TestCase):
    server_argv = None

    def setUp(self):
        self.server = ListeningServer(self.server_argv())
        self.addCleanup(self.server.stop)

    def probe(self, *extra, lp=None):
        lp = lp or free_port(socket.SOCK_DGRAM)
        return run_probe(["-n", "-si", "127.0.0.1", "-sp", str(self.server.port), "-lp", str(lp)] + list(extra))

    def assertSummary(self, out, udp, tcp, code):
        self.assertIn("#" * 66 + "\n#     Test Results:\n##    - SIP UDP ALG: %s\n###   - SIP TCP ALG: %s\n" % (udp, tcp) +
                      "#" * 66 + "\n\n\nReturn code: %d\n" % code, out)


class RealDaemon(ProbeCase):
    server_argv = staticmethod(lambda: [DAEMON, "--address", "127.0.0.1", "--port", "0"])

    def test_unchanged_over_both_transports(self):
        lp = free_port(socket.SOCK_DGRAM)
        rc, out, err = self.probe(lp=lp)
        self.assertEqual(rc, 11, out + err)
        self.assertEqual(err, "")
        self.assertTrue(out.startswith("\n\nSettings:\n- Test UDP: true\n- Test TCP: true\n- Server IP: 127.0.0.1\n"
                                       "- Server port: %d\n- Local port: %d\n" % (self.server.port, lp)), out)
        self.assertEqual(out.count("\nINFO: No differences between sent request and received mirrored request\n"), 2)
        self.assertIn("\nDEBUG: Sent from 127.0.0.1:%d to 127.0.0.1:%d:\n%s\nINVITE " % (lp, self.server.port, PLUS), out)
        for t in ("UDP", "TCP"):
            self.assertIn("\n%s\nINFO: SIP %s ALG test result: FALSE\nINFO: It seems that your router is not "
                          "performing ALG for SIP %s\n%s\n" % ("_" * 66, t, t, "_" * 66), out)
        self.assertSummary(out, "FALSE", "FALSE", 11)
        log = self.server.stop()
        self.assertRegex(log, r"udp 127\.0\.0\.1:%d mirrored" % lp)
        self.assertRegex(log, r"tcp 127\.0\.0\.1:\d+ mirrored")

    def test_single_transport(self):
        rc, out, _ = self.probe("-t", "udp")
        self.assertEqual(rc, 13)
        self.assertNotIn("TCP ALG test...", out)
        self.assertSummary(out, "FALSE", "test dissabled", 13)
        rc, out, _ = self.probe("-t", "tcp")
        self.assertEqual(rc, 31)

    def test_local_udp_port_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            rc, out, err = self.probe(lp=s.getsockname()[1])
        self.assertEqual(rc, 41, out + err)
        self.assertIn("\nERROR: Couldn't create the UDP socket: Address already in use\n", err)
        self.assertIn("\nERROR: Couldn't perform the SIP UDP test\n", err)
        self.assertSummary(out, "test failed", "FALSE", 41)

    def test_interactive_through_standard_input(self):
        lp = free_port(socket.SOCK_DGRAM)
        answers = "\n\n 127.0.0.1 \n%d\n%d\n\n\n\n" % (self.server.port, lp)
        rc, out, err = run_probe([], stdin=answers)
        self.assertEqual(rc, 11, out + err)
        self.assertIn("Server where Kelvaro daemon is running:", out)
        self.assertIn("- Server IP: 127.0.0.1\n", out)
        self.assertIn("Test ended, press any key to exit...", out)

    def test_interactive_end_of_input(self):
        rc, out, err = run_probe([], stdin="")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "\nERROR: Invalid test selected\n")
        self.assertTrue(out.endswith("\nGet help by running:    kelvaro -h\n"), out)


class Faults(unittest.TestCase):
    def serve(self, mode):
        server = ListeningServer([sys.executable, os.path.join(HERE, "fault_server.py"), mode])
        self.addCleanup(server.stop)
        return server

    def probe(self, mode, *extra):
        server = self.serve(mode)
        return run_probe(["-n", "-si", "127.0.0.1", "-sp", str(server.port), "-lp", str(free_port(socket.SOCK_DGRAM))] + list(extra))

    def test_no_answer_times_out_on_both_transports(self):
        rc, out, err = self.probe("silent")
        self.assertEqual(rc, 44, out + err)
        for t in ("UDP", "TCP"):
            self.assertIn("\nERROR: Timeout receiving the responses via %s: execution expired\n"
                          "\nERROR: Couldn't perform the SIP %s test\n" % (t, t), err)

    def test_accepted_responses(self):
        for mode in ("server-case", "server-inside", "length-case", "extra-lines"):
            with self.subTest(mode=mode):
                rc, out, err = self.probe(mode)
                self.assertEqual(rc, 11, out + err)
                self.assertEqual(err, "")

    def test_not_the_daemon(self):
        rc, out, err = self.probe("no-server")
        self.assertEqual(rc, 44)
        self.assertEqual(err.count("\nERROR: The server is not a Kelvaro daemon\n"), 2)

    def test_missing_content_length_gives_empty_mirror(self):
        rc, out, err = self.probe("no-length")
        self.assertEqual(rc, 22, out + err)
        # An empty mirror prints as one empty line between the frames.
        self.assertIn("Mirrored request sent in the response from the server:\n%s\n\n%s\n" % (PLUS, MINUS), out)
        self.assertIn("--1,24d0--\n", out)

    def test_tcp_stream_ended_before_or_inside_an_answer(self):
        # Ending the stream mid-line is remembered: end of file, never a wait for the time limit.
        for mode in ("tcp-close", "tcp-midline"):
            with self.subTest(mode=mode):
                rc, out, err = self.probe(mode)
                self.assertEqual(rc, 14, out + err)
                self.assertIn("\nERROR: Couldn't receive the responses via TCP: end of file reached\n", err)
                self.assertNotIn("Timeout", err)

    def test_oversized_response_is_not_read(self):
        rc, out, err = self.probe("huge-length", "-t", "udp")
        self.assertEqual(rc, 43, out + err)
        self.assertIn("\nERROR: Couldn't receive the responses via UDP: response body of 2097152 bytes exceeds "
                      "the limit of 1048576 bytes\n", err)

    def test_rewritten_mirror_prints_labelled_report(self):
        rc, out, err = self.probe("rewrite", "-t", "udp")
        self.assertEqual(rc, 23, out + err)
        report = out.split("There are differences between sent request and received mirrored request:\n" + PLUS + "\n")[1]
        report = report.split(MINUS + "\n")[0]
        hunks = re.findall(r"^--(\S+)--$", report, re.M)
        # The fault server replaces every 127.0.0.1, the server address in lines 1, 2 and 4 included.
        self.assertEqual(hunks, ["1,2c1,2", "4c4", "6c6", "8c8", "14c14", "16c16"])
        self.assertIn("--6c6--\nSent from this host :  Call-ID: ", report)
        self.assertRegex(report, r"--16c16--\nSent from this host :  c=IN IP4 127\.0\.0\.1\n"
                                 r"Received by server  :  c=IN IP4 203\.0\.113\.9\n$")
        self.assertIn("INFO: SIP UDP ALG test result: TRUE\nINFO: It seems that your router is performing ALG for SIP UDP\n", out)


class LongOptions(unittest.TestCase):
    """--json, --explain and --alt-port against a daemon listening on two ports."""

    def setUp(self):
        self.alt = free_port()
        self.server = ListeningServer([DAEMON, "--address", "127.0.0.1", "--port", "0", "--port", str(self.alt)])
        self.addCleanup(self.server.stop)
        self.lp = free_port(socket.SOCK_DGRAM)

    def probe(self, *extra):
        return run_probe(["-n", "-si", "127.0.0.1", "-sp", str(self.server.port), "-lp", str(self.lp)] + list(extra))

    def test_json_holds_the_run(self):
        rc, out, err = self.probe("--json", "--alt-port", str(self.alt))
        self.assertEqual(rc, 11, out + err)
        j = json.loads(out)  # the whole of stdout is one object
        self.assertEqual(j["exit_status"], 11)
        self.assertEqual(j["settings"]["alt_port"], self.alt)  # a number since schema 2
        for t in ("udp", "tcp"):
            o = j[t]
            self.assertEqual((o["selected"], o["result"], o["result_text"], o["error"]), (True, 1, "FALSE", None))
            self.assertEqual((o["local_address"], o["public_address"]), ("127.0.0.1", "127.0.0.1"))
            self.assertEqual((o["nat"], o["port_kept"], o["received_rewritten"]), (False, True, False))
            self.assertEqual(o["public_port"], o["local_port"])
            self.assertEqual(o["hunks"], [])
            self.assertEqual(o["alternate"]["server_port"], self.alt)
            self.assertEqual(o["alternate"]["result"], 1)
            self.assertEqual(o["alternate"]["alg_scope"], "none")
        self.assertEqual(j["udp"]["public_port"], self.lp)
        self.assertEqual(j["udp"]["alternate"]["public_port"], self.lp)
        self.assertEqual(j["udp"]["alternate"]["mapping"], "endpoint_independent")
        self.assertEqual(j["tcp"]["alternate"]["mapping"], "unknown")

    def test_text_only_grows_at_the_end(self):
        rc, plain, _ = self.probe()
        rc2, out, err = self.probe("--explain", "--alt-port", str(self.alt))
        self.assertEqual((rc, rc2), (11, 11), out + err)
        head, tail = out.split("\nReturn code: 11\n")
        self.assertEqual(plain.split("\nReturn code: 11\n")[1], "")
        # Same lines as the plain run, apart from the random tokens of each request.
        self.assertEqual(re.sub(r"[a-z0-9]{6,}|\d+", "#", head), re.sub(r"[a-z0-9]{6,}|\d+", "#", plain.split("\nReturn code")[0]))
        self.assertIn("\n\nAlternate port %d:\n- SIP UDP ALG: FALSE\n- NAT mapping: endpoint-independent" % self.alt, tail)
        self.assertIn("\n\nExplanation:\n\nUDP: the request arrived unchanged", tail)
        self.assertIn("Public address: 127.0.0.1, port %d" % self.lp, tail)

    def test_locate_on_a_clean_path_only_adds_its_line(self):
        rc, plain, _ = self.probe()
        rc2, out, err = self.probe("--locate")
        self.assertEqual((rc, rc2, err), (11, 11, ""), out + err)
        head, tail = out.split("\nReturn code: 11\n")
        self.assertEqual(re.sub(r"[a-z0-9]{6,}|\d+", "#", head), re.sub(r"[a-z0-9]{6,}|\d+", "#", plain.split("\nReturn code")[0]))
        self.assertEqual(tail, "\n\nWhere the request is rewritten:\nNot located: nothing was rewritten.\n")
        rc, out, err = self.probe("--locate", "--json")
        path = json.loads(out)["path"]
        self.assertEqual((rc, path["located"], path["reason"], path["hops"]), (11, False, "not_rewritten", []))
        self.assertIsNone(json.loads(self.probe("--json")[1])["path"])

    def test_failed_alternate_run_leaves_the_status_alone(self):
        closed = free_port()  # nothing listens there: UDP times out, TCP is refused
        rc, out, err = self.probe("--json", "-t", "tcp", "--alt-port", str(closed))
        self.assertEqual(rc, 31, out + err)
        alt = json.loads(out)["tcp"]["alternate"]
        self.assertEqual((alt["result"], alt["alg_scope"]), (4, "unknown"))
        self.assertRegex(alt["error"], r"^Couldn't create the TCP socket: ")
        self.assertEqual(err, "")  # the extra run prints nothing of its own

    def test_bad_alternate_port_stops_like_the_other_checks(self):
        rc, out, err = self.probe("--alt-port", "70000")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "\nERROR: Invalid alternate port: <70000>\n")
        rc, out, err = self.probe("--json", "--alt-port", "x")
        self.assertEqual((rc, json.loads(out)["error"], json.loads(out)["exit_status"]), (1, "Invalid alternate port: <x>", 1))

    def test_junk_observed_source_is_unknown(self):
        server = ListeningServer([sys.executable, os.path.join(HERE, "fault_server.py"), "junk-source"])
        self.addCleanup(server.stop)
        rc, out, err = run_probe(["-n", "-si", "127.0.0.1", "-sp", str(server.port), "-lp", str(self.lp), "--json"])
        self.assertEqual(rc, 11, out + err)
        j = json.loads(out)
        for t in ("udp", "tcp"):
            self.assertEqual((j[t]["public_address"], j[t]["public_port"], j[t]["port_kept"]), (None, None, None))


class Memory(unittest.TestCase):
    """A garbled mirror of about 1.5 MB (the most the probe reads) costs the
    plain run no more than it did before changes were classified, and --json
    or --explain little on top: they report a bounded part and count the rest."""

    def peak(self, *extra):
        """The probe's exit status, standard output and peak resident set (MB), from wait4 on the child."""
        argv = [KELVARO, "-n", "-t", "tcp", "-si", "127.0.0.1", "-sp", str(self.server.port)] + list(extra)
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as child:
            out = child.stdout.read()
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
        return child.returncode, out, usage.ru_maxrss / 1024

    def test_diff_bomb(self):
        self.server = ListeningServer([sys.executable, os.path.join(HERE, "fault_server.py"), "diff-bomb"])
        self.addCleanup(self.server.stop)
        rc, out, plain = self.peak()
        self.assertEqual(rc, 32)
        rc, out, with_json = self.peak("--json")
        self.assertEqual(rc, 32)
        tcp = json.loads(out)["tcp"]
        left_out = sum(h["sent_left_out"] + h["received_left_out"] for h in tcp["hunks"])
        self.assertGreater(left_out, 100000, "the garbage lines beyond the first of each hunk are counted")
        self.assertTrue(all(len(h["received"]) <= 40 for h in tcp["hunks"]))
        rc, out, explained = self.peak("--explain")
        self.assertIn(b"(Not listed: %d more changed lines" % left_out, out)
        # Before the bound, --json took 8 times the plain run's memory.
        self.assertLess(with_json, 1.5 * plain, "peak MB with --json %.1f, plain %.1f" % (with_json, plain))
        self.assertLess(explained, 1.5 * plain, "peak MB with --explain %.1f, plain %.1f" % (explained, plain))
        if not os.environ.get("SONDAR_SANITIZED"):
            # 2 times the 33.6 MB of the plain run before changes were classified (scripts/bench-probe --memory).
            self.assertLess(plain, 67, "plain run's peak %.1f MB" % plain)


class TlsVerdicts(unittest.TestCase):
    """The daemon over TLS with a self-signed certificate, reached by host name: not checked (never called
    interception) without a pin, with the way to pin it; a pin of another key names the pin as the likelier
    fault and interception as the other reading."""

    def setUp(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl command to make a certificate")
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        spki = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                              capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=spki, check=True,
                             capture_output=True).stdout
        self.pin = "sha256/" + base64.b64encode(hashlib.sha256(der).digest()).decode()
        self.tls_port = free_port()
        self.server = ListeningServer([DAEMON, "--address", "127.0.0.1", "--port", "0", "--tls-port",
                                       str(self.tls_port), "--tls-cert", cert, "--tls-key", key])
        self.addCleanup(self.server.stop)
        while not any(line.endswith(":%d (tls)" % self.tls_port) for line in self.server.lines):
            self.assertIsNone(self.server.proc.poll(), "the daemon ended before its TLS port listened")
            time.sleep(0.05)

    def probe(self, *extra):
        return run_probe(["-n", "-t", "tcp", "-si", "localhost", "-sp", str(self.server.port),
                          "--tls=%d" % self.tls_port] + list(extra))

    def test_untrusted_chain_without_a_pin_is_not_interception(self):
        rc, out, err = self.probe("--json")
        self.assertEqual(rc, 31, out + err)
        t = json.loads(out)["tls"]
        self.assertEqual((t["result"], t["certificate"], t["intercepted"], t["interception"]),
                         (1, "unverified", False, "not_checked"))
        self.assertEqual(t["spki_sha256"], self.pin)
        self.assertTrue(t["certificate_problem"], "why the chain was not trusted")
        rc, out, err = self.probe("--explain")
        tail = out.partition("\nReturn code: 31\n")[2]
        self.assertIn("- To check it: if %s is the daemon's key, run again with --tls-pin %s\n" % (self.pin, self.pin),
                      tail)
        self.assertNotIn("ntercept", tail)

    def test_pin_of_another_key_names_the_pin(self):
        other = "sha256/" + base64.b64encode(hashlib.sha256(b"another key").digest()).decode()
        rc, out, err = self.probe("--json", "--tls-pin", other)
        self.assertEqual(rc, 31, out + err)
        t = json.loads(out)["tls"]
        self.assertEqual((t["result"], t["certificate"], t["intercepted"], t["interception"]),
                         (1, "mismatch", False, "possible"))
        rc, out, err = self.probe("--tls-pin", other)
        self.assertIn("- Pin: the key does not match: the pin may be wrong or outdated (--tls-pin %s: mistyped, or "
                      "the daemon has a new key; it presented %s), or something on the way ends TLS" % (other, self.pin),
                      out)
        # The right pin checks out.
        rc, out, err = self.probe("--json", "--tls-pin", self.pin)
        self.assertEqual(json.loads(out)["tls"]["certificate"], "pinned", out + err)


class LossyForwarder:
    """A UDP hop in front of the daemon that loses the first `requests`
    datagrams towards it and the first `answers` datagrams back."""

    def __init__(self, daemon_port, requests, answers):
        self.lost = {"requests": requests, "answers": answers}
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.connect(("127.0.0.1", daemon_port))
        self.client = None
        for target in (self._requests, self._answers):
            threading.Thread(target=target, daemon=True).start()

    def _pass(self, kind):
        if self.lost[kind] > 0:
            self.lost[kind] -= 1
            return False
        return True

    def _requests(self):
        while True:
            data, self.client = self.front.recvfrom(65536)
            if self._pass("requests"):
                self.back.send(data)

    def _answers(self):
        while True:
            data = self.back.recv(65536)
            if self._pass("answers") and self.client:
                self.front.sendto(data, self.client)


class LossyPath(unittest.TestCase):
    """The UDP test over a path that loses datagrams: the INVITE is sent again
    (0.5 s, then 1 s after the first resend) and the first whole answer counts."""

    def test_lost_datagrams_cost_resends_not_the_test(self):
        daemon = ListeningServer([DAEMON, "--address", "127.0.0.1", "--port", "0"])
        self.addCleanup(daemon.stop)
        # (requests lost, answers lost): with the 100 lost the 500 comes first,
        # and the mirror is still read in its order.
        for lost, sends in (((0, 0), 1), ((1, 0), 2), ((2, 0), 3), ((0, 1), 2), ((1, 1), 3)):
            hop = LossyForwarder(daemon.port, *lost)
            lp = free_port(socket.SOCK_DGRAM)
            rc, out, err = run_probe(["-n", "-t", "udp", "-si", "127.0.0.1", "-sp", str(hop.port), "-lp", str(lp),
                                      "--json"])
            j = json.loads(out)
            self.assertEqual((rc, j["udp"]["result"], j["udp"]["hunks"], j["udp"]["sends"]), (13, 1, [], sends),
                             (lost, out, err))
            self.assertNotIn("sends", j["tcp"])
            rc, out, err = run_probe(["-n", "-t", "udp", "-si", "127.0.0.1", "-sp", str(LossyForwarder(
                daemon.port, *lost).port), "-lp", str(lp)])
            self.assertEqual(rc, 13, (lost, out, err))
            self.assertEqual(out.count("\nINFO: No differences between sent request and received mirrored request\n"),
                             1, out)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Ipv6(unittest.TestCase):
    """The probe over IPv6 against one daemon on "::", which serves IPv4 too."""

    def setUp(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        self.server = ListeningServer([DAEMON, "--address", "::", "--port", "0"])
        self.addCleanup(self.server.stop)
        self.lp = free_port(socket.SOCK_DGRAM)

    def probe(self, server, *extra):
        return run_probe(["-n", "-si", server, "-sp", str(self.server.port), "-lp", str(self.lp)] + list(extra))

    def test_literal_with_or_without_brackets_is_clean(self):
        for server in ("::1", "[::1]"):
            rc, out, err = self.probe(server)
            self.assertEqual((rc, err), (11, ""), out + err)
            self.assertEqual(out.count("\nINFO: No differences between sent request and received mirrored request\n"), 2)
            self.assertIn("- Server IP: %s\n" % server, out)
            for via in ("Via: SIP/2.0/UDP [::1]:%d;rport;" % self.lp, "Via: SIP/2.0/TCP [::1]:%d;rport;" % self.lp):
                self.assertIn("\n" + via, out)
            self.assertIn("\nINVITE sip:kelvaro-daemon@[::1]:%d SIP/2.0\n" % self.server.port, out)
            self.assertIn("\nc=IN IP6 ::1\n", out)
            # Endpoints in DEBUG lines are written as URLs write them, never ":::5060".
            for t in ("UDP", "TCP"):
                self.assertIn("\nDEBUG: Connecting to the server (%s:[::1]:%d) ...\n" % (t, self.server.port), out)
            self.assertRegex(out, r"\nDEBUG: Sent from \[::1\]:%d to \[::1\]:%d:\n" % (self.lp, self.server.port))
        self.assertEqual(self.server.first_line, "listening on [::]:%d" % self.server.port)
        log = self.server.stop()
        self.assertRegex(log, r"udp ::1:%d mirrored" % self.lp)
        self.assertRegex(log, r" started: udp\+tcp \[::\]:%d, " % self.server.port)

    def test_json_names_the_ipv6_source_and_fits_the_schema(self):
        import jsonschema
        with open(os.path.join(HERE, "..", "..", "src", "kelvaro", "kelvaro-report.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        rc, out, err = self.probe("::1", "--ipv6", "--json", "--explain")
        self.assertEqual(rc, 11, out + err)
        j = json.loads(out)
        validator.validate(j)
        for t in ("udp", "tcp"):
            self.assertEqual((j[t]["result"], j[t]["local_address"], j[t]["public_address"]), (1, "::1", "::1"))
            self.assertEqual(j[t]["nat"], False)
        self.assertEqual(j["udp"]["public_port"], self.lp)

    def in_namespace(self, hosts_lines, *probe_args):
        """Runs the probe in namespaces of our own, where hosts_lines name
        addresses on lo (none of them ::1 or 127.0.0.1 unless asked, as the
        system answers those for any name) and a daemon on "::" port 5060 serves."""
        hosts = tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False)
        self.addCleanup(os.unlink, hosts.name)
        hosts.write("".join(line + "\n" for line in hosts_lines))
        hosts.close()
        script = """ip link set lo up && ip addr add fd00:76::9/128 dev lo nodad && mount --bind "$0" /etc/hosts || exit 99
log=$(mktemp) || exit 99
"$1" --address :: --port 5060 >"$log" & daemon=$!
trap 'kill $daemon; rm -f "$log"' EXIT
until grep -q listening "$log"; do kill -0 $daemon || exit 98; sleep 0.05; done
shift; "$@"
"""
        argv = ["unshare", "-n", "-m", "sh", "-c", script, hosts.name, DAEMON]
        if not shutil.which("unshare") or not shutil.which("ip") or \
                subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no namespaces of our own to give the name an address in")
        return subprocess.run(argv + [KELVARO, "-n", "-lp", str(self.lp)] + list(probe_args),
                              capture_output=True, text=True, timeout=60)

    def test_name_with_only_an_ipv6_address_is_tested_over_ipv6(self):
        # A name with only an IPv6 address (not ::1, which the system also answers as 127.0.0.1).
        p = self.in_namespace(["fd00:76::9 only-six.sondar.invalid"], "-si", "only-six.sondar.invalid")
        self.assertEqual(p.returncode, 11, p.stdout + p.stderr)
        self.assertIn("\nINVITE sip:kelvaro-daemon@only-six.sondar.invalid:5060 SIP/2.0\n", p.stdout)
        self.assertIn("\nVia: SIP/2.0/UDP [fd00:76::9]:%d;rport;" % self.lp, p.stdout)

    def test_both_runs_each_family_in_turn(self):
        import jsonschema
        with open(os.path.join(HERE, "..", "..", "src", "kelvaro", "kelvaro-report.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        both = ["127.0.0.1 both.sondar.invalid", "fd00:76::9 both.sondar.invalid", "fd00:76::9 only-six.sondar.invalid"]
        # (server, exit status, IPv4 local address or None when IPv4 could not be tested, the comparison)
        cases = [("both.sondar.invalid", 11, "127.0.0.1", "IPv4 and IPv6 are both clean: either family is fine for SIP."),
                 ("only-six.sondar.invalid", 1, None, "IPv6 is clean; IPv4 could not be tested.")]
        for server, status, ipv4_local, comparison in cases:
            with self.subTest(server):
                p = self.in_namespace(both, "-si", server, "--both", "--json", "--explain")
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                j = json.loads(p.stdout)
                validator.validate(j)
                four, six = j["families"]["ipv4"], j["families"]["ipv6"]
                self.assertEqual((j["exit_status"], four["exit_status"], six["exit_status"]), (status, status, 11))
                self.assertEqual((six["udp"]["local_address"], six["tcp"]["result"]), ("fd00:76::9", 1))
                if ipv4_local:
                    self.assertEqual(four["udp"]["local_address"], ipv4_local)
                else:
                    self.assertEqual((four["udp"], four["failure"]["kind"]), (None, "resolve_failed"))
                self.assertEqual(j["udp"], four["udp"])  # the top level is the first family's run

                p = self.in_namespace(both, "-si", server, "--both", "--explain")
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                four_at, six_at = p.stdout.find("\n#     IPv4\n"), p.stdout.find("\n#     IPv6\n")
                self.assertTrue(0 < four_at < six_at, p.stdout)
                self.assertIn("\nIPv4 and IPv6 compared:\n  %s\n" % comparison, p.stdout)
                self.assertEqual(p.stdout[six_at:].count("\nReturn code: 11\n"), 1, p.stdout)
                if ipv4_local is None:
                    self.assertIn("\nIPv4 could not be tested.\n", p.stdout[four_at:six_at])

    def test_family_options_choose_or_refuse(self):
        rc, out, err = self.probe("127.0.0.1", "--ipv4")  # the daemon names IPv4 clients as IPv4 on "::"
        self.assertEqual(rc, 11, out + err)
        self.assertIn("Public address: 127.0.0.1, port %d" % self.lp, self.probe("127.0.0.1", "--explain")[1])
        for server, option in (("127.0.0.1", "--ipv6"), ("::1", "--ipv4")):
            rc, out, err = self.probe(server, option)
            self.assertEqual(rc, 1, out + err)
            self.assertIn("ERROR: Couldn't get the server address (%s): " % server, err)
        refused = [(("::1", "--ipv4", "--ipv6"), "Choose one of --ipv4 and --ipv6"),
                   (("localhost", "--both", "--ipv6"), "Choose one of --ipv4, --ipv6 and --both"),
                   (("[::1]", "--both"), "--both needs a server name, not the address <[::1]>"),
                   (("127.0.0.1", "--both"), "--both needs a server name, not the address <127.0.0.1>")]
        for args, error in refused:
            rc, out, err = self.probe(*args)
            self.assertEqual(rc, 1, out + err)
            self.assertIn("ERROR: %s\n" % error, err)
            self.assertNotIn("WARNING: unknown option", err)


class Resolution(unittest.TestCase):
    def test_unresolvable_server_ends_run(self):
        # Resolve inside an empty network namespace so no query leaves this machine.
        unshare = shutil.which("unshare")
        prefix = None
        for candidate in (["unshare", "-n"], ["unshare", "-rn"]):
            if unshare and subprocess.run(candidate + ["true"], capture_output=True).returncode == 0:
                prefix = candidate
                break
        if not prefix:
            self.skipTest("no network namespace available to resolve in isolation")
        p = subprocess.run(prefix + [KELVARO, "-n", "-si", "no-such-host.invalid"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertRegex(p.stderr, r"^\nERROR: Couldn't get the server address \(no-such-host\.invalid\): .+\n$")
        self.assertNotIn("Test Results", p.stdout)
        self.assertNotIn("DEBUG: Connecting", p.stdout)


if __name__ == "__main__":
    KELVARO, DAEMON = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
