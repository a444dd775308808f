#!/usr/bin/env python3
"""End-to-end runs of the real probe through a real SIP ALG.

The ALG is the Linux kernel's SIP conntrack/NAT helper on the router of
scripts/testbed: client (LAN) -> masquerading router -> server running the
real mirror daemon. Needs root; elsewhere every case exits with SKIP_CODE.

usage: testbed_e2e_test.py TESTBED PROBE DAEMON CASE
CASE: alg_off | alg_on | rtt | lifecycle | alt_port | nat_mapping | scale_out
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The bed's own library (next to scripts/testbed) for its addresses and names.
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else "")
from testbed_lib import CLIENT_IP, ROUTER_WAN_IP, SERVER_IP, Namespaces  # noqa: E402
from bed_session import SKIP_CODE  # noqa: E402
PLUS, MINUS = "+" * 58, "-" * 58
RUN_TIMEOUT = 60

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what + (("\n    " + detail.replace("\n", "\n    ")) if detail else ""))
    return ok


class Bed:
    """One test bed with an ID of its own, removed again by down()."""

    def __init__(self, script, daemon, state_dir, suffix=""):
        self.script, self.daemon = script, daemon
        self.id = "e2e%d%s" % (os.getpid() % 10**7, suffix)
        self.env = dict(os.environ, TESTBED_ID=self.id, TESTBED_STATE_DIR=state_dir)

    def run(self, *args, timeout=RUN_TIMEOUT):
        return subprocess.run([self.script, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def up(self, *opts):
        r = self.run("up", "--daemon", self.daemon, *opts)
        if r.returncode != 0:
            raise SystemExit("FAIL: testbed up %s failed (%d):\n%s%s"
                             % (" ".join(opts), r.returncode, r.stdout, r.stderr))
        return r

    def down(self):
        return self.run("down")

    def status(self):
        r = self.run("status")
        return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)

    def namespaces(self):
        ns = Namespaces(self.id)
        return [ns.name(h) for h in ns.hosts()]

    def probe(self, probe, *args):
        return self.run("exec", "client", probe, "-n", "-si", SERVER_IP, *args)


def skip_unless_possible():
    if os.geteuid() != 0:
        print("SKIPPED: the test bed needs root (network namespaces, nftables)")
        sys.exit(SKIP_CODE)
    if not shutil.which("ip") or not shutil.which("nft"):
        sys.exit("FAIL: ip (iproute2) and nft (nftables) are needed; scripts/setup installs them")
    name = "sondar-check%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        print("SKIPPED: cannot create network namespaces here: " + r.stderr.strip())
        sys.exit(SKIP_CODE)
    subprocess.run(["ip", "netns", "del", name])


def sections(out):
    """The probe's output cut into its UDP and its TCP part."""
    udp, sep, tcp = out.partition("INFO: Starting the SIP TCP ALG test...")
    return {"UDP": udp, "TCP": sep + tcp}


def hunks(section):
    """The difference report of one transport as [(note, [sent], [received])]."""
    m = re.search(r"INFO: There are differences between sent request and received mirrored request:\n"
                  + re.escape(PLUS) + r"\n(.*?)" + re.escape(MINUS) + r"\n", section, re.S)
    if not m:
        return None
    result = []
    for line in m.group(1).splitlines():
        note = re.fullmatch(r"--(.+)--", line)
        if note:
            result.append((note.group(1), [], []))
        elif line.startswith("Sent from this host :  ") and result:
            result[-1][1].append(line[len("Sent from this host :  "):])
        elif line.startswith("Received by server  :  ") and result:
            result[-1][2].append(line[len("Received by server  :  "):])
        else:
            check(False, "unexpected line in the difference report: %r" % line)
    return result


def check_local_address(transport, section):
    """The probe must have sent from the client's LAN address, and written it into Via."""
    sent = re.search(r"DEBUG: Sent from ([\d.]+):(\d+) to ([\d.]+):(\d+):", section)
    if not check(sent is not None, "%s: no 'DEBUG: Sent from' line" % transport, section[-2000:]):
        return
    check(sent.group(1) == CLIENT_IP, "%s: sent from %s, expected the client's LAN address %s"
          % (transport, sent.group(1), CLIENT_IP))
    check(sent.group(3) == SERVER_IP, "%s: sent to %s, expected %s" % (transport, sent.group(3), SERVER_IP))
    if transport == "UDP":
        check(sent.group(2) == "5060", "UDP: sent from port %s, expected 5060" % sent.group(2))
    via = "Via: SIP/2.0/%s %s:5060;rport;branch=z9hG4bK" % (transport, CLIENT_IP)
    check(via in section, "%s: the printed request has no line starting %r" % (transport, via))


def case_alg_off(bed, probe):
    bed.up("--alg", "off")
    r = bed.probe(probe)
    out = r.stdout
    check(r.returncode == 11, "helper off: exit code %d, expected 11" % r.returncode, out[-3000:] + r.stderr)
    for transport, section in sections(out).items():
        check_local_address(transport, section)
        check("\nINFO: No differences between sent request and received mirrored request\n" in section,
              "helper off: %s reports differences" % transport, section[-3000:])
        check("INFO: SIP %s ALG test result: FALSE" % transport in section,
              "helper off: %s result is not FALSE" % transport)


# What the kernel's helper rewrites in our request, as measured: over UDP the
# Via and Contact (their address and port are the flow's source), over TCP not
# (the connection's port differs from the 5060 written there); the SDP origin
# and connection lines always, and then the Content-Length.
EXPECTED_HUNKS = {
    "UDP": ["2c2", "8c8", "11c11", "14c14", "16c16"],
    "TCP": ["11c11", "14c14", "16c16"],
}


def case_alg_on(bed, probe):
    bed.up("--alg", "on")
    r = bed.probe(probe)
    out = r.stdout
    check(r.returncode == 22, "helper on: exit code %d, expected 22" % r.returncode, out[-3000:] + r.stderr)
    growth = 2 * (len(ROUTER_WAN_IP) - len(CLIENT_IP))  # o= and c= each carry the address once
    for transport, section in sections(out).items():
        check_local_address(transport, section)
        check("INFO: SIP %s ALG test result: TRUE" % transport in section,
              "helper on: %s result is not TRUE" % transport)
        found = hunks(section)
        if not check(found is not None, "helper on: %s prints no difference report" % transport, section[-3000:]):
            continue
        notes = [note for note, _, _ in found]
        check(notes == EXPECTED_HUNKS[transport], "helper on: %s report names lines %s, expected %s"
              % (transport, notes, EXPECTED_HUNKS[transport]), section[-3000:])
        for note, sent, received in found:
            if not check(len(sent) == 1 and len(received) == 1,
                         "helper on: %s hunk --%s-- should hold one sent and one received line" % (transport, note),
                         "sent %r\nreceived %r" % (sent, received)):
                continue
            sent, received = sent[0], received[0]
            length = re.fullmatch(r"Content-Length: (\d+)", sent)
            if length:
                expected = "Content-Length: %d" % (int(length.group(1)) + growth)
            else:
                check(CLIENT_IP in sent, "helper on: %s sent line %r lacks the LAN address" % (transport, sent))
                expected = sent.replace(CLIENT_IP, ROUTER_WAN_IP)
            check(received == expected, "helper on: %s hunk --%s--: received %r, expected %r"
                  % (transport, note, received, expected))


# How the probe classifies each of the kernel helper's rewrites (same lines as EXPECTED_HUNKS).
EXPECTED_CHANGES = {
    "udp": [("via", "private_to_public"), ("contact", "private_to_public"), ("content_length", "length_corrected"),
            ("sdp_o", "private_to_public"), ("sdp_c", "private_to_public")],
    "tcp": [("content_length", "length_corrected"), ("sdp_o", "private_to_public"), ("sdp_c", "private_to_public")],
}


def probe_json(bed, probe, *args):
    r = bed.probe(probe, "--json", *args)
    try:
        return r.returncode, json.loads(r.stdout)
    except ValueError:
        check(False, "--json printed no JSON object (exit %d)" % r.returncode, r.stdout[-2000:] + r.stderr)
        return r.returncode, None


def case_lossy_link(bed, probe):
    """The router loses the first two datagrams towards the daemon: the UDP
    test still passes, on its third send, and says so in --json."""
    bed.up("--alg", "off")
    for command in ("add table ip lossy",
                    "add chain ip lossy forward { type filter hook forward priority -10 ; }",
                    "add rule ip lossy forward ip daddr %s udp dport 5060 numgen inc mod 1000000 lt 2 drop"
                    % SERVER_IP):
        r = bed.run("exec", "router", "nft", command)
        check(r.returncode == 0, "lossy link: nft %s failed" % command, r.stderr)
    code, j = probe_json(bed, probe, "-t", "udp")
    if j:
        udp = j["udp"]
        check((code, udp["result"], udp["hunks"], udp["sends"]) == (13, 1, [], 3),
              "lossy link: exit %d, result %s, sends %s; expected 13, 1, 3 and no hunks"
              % (code, udp["result"], udp["sends"]), json.dumps(udp)[:2000])


def case_alt_port(bed, probe):
    """Helper attached for 5060 only, daemon also on 5062: the probe says so and names the way around."""
    bed.up("--alg", "on", "--alt-port", "5062")
    r = bed.probe(probe, "--alt-port", "5062", "--explain")
    check(r.returncode == 22, "alt port: exit code %d, expected 22" % r.returncode, r.stdout[-3000:] + r.stderr)
    tail = r.stdout.partition("\nReturn code: 22\n")[2]
    for t in ("UDP", "TCP"):
        check("- SIP %s ALG: FALSE (the ALG watches the standard port only)\n" % t in tail,
              "alt port: %s alternate run not reported clean on the standard port only" % t, tail)
    check("use port 5062" in tail, "alt port: the explanation does not name port 5062", tail)

    rc, j = probe_json(bed, probe, "--alt-port", "5062")
    if j is None:
        return
    check(rc == 22 and j["exit_status"] == 22, "alt port: --json exit %d / %r, expected 22" % (rc, j["exit_status"]))
    for t in ("udp", "tcp"):
        o = j[t]
        changes = [(c["role"], c["kind"]) for h in o["hunks"] for c in h["changes"]]
        check(changes == EXPECTED_CHANGES[t], "alt port: %s changes %s, expected %s" % (t, changes, EXPECTED_CHANGES[t]))
        for h in o["hunks"]:
            for c in h["changes"]:
                if c["kind"] == "private_to_public":
                    check(c["replaced_by"] == ROUTER_WAN_IP, "alt port: %s %s replaced by %r"
                          % (t, c["role"], c["replaced_by"]))
        check(o["public_address"] == ROUTER_WAN_IP, "alt port: %s public address %r" % (t, o["public_address"]))
        alt = o["alternate"]
        check(alt["result"] == 1 and alt["hunks"] == [], "alt port: %s alternate run result %r" % (t, alt["result"]))
        check(alt["alg_scope"] == "standard_port_only", "alt port: %s scope %r" % (t, alt["alg_scope"]))
    check(any("port 5062" in a for a in j["advice"]), "alt port: no advice names port 5062", repr(j["advice"]))


def tls_certificate(directory):
    """A throwaway self-signed certificate and key, and the pin of its key."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=mirror.test"],
                   check=True, capture_output=True)
    spki = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=spki, check=True,
                         capture_output=True).stdout
    return cert, key, "sha256/" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def start_tls_daemon(bed, state_dir):
    """A second daemon beside the bed's, for the TLS port (its plain port is one the helper does not watch);
    answers it and the pin of its key."""
    cert, key, pin = tls_certificate(state_dir)
    daemon = subprocess.Popen([bed.script, "exec", "server", bed.daemon, "--port", "5070", "--tls-port", "5061",
                               "--tls-cert", cert, "--tls-key", key, "--threads", "1"],
                              env=bed.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for _ in range(2):
        line = daemon.stdout.readline()
    check("(tls)" in line, "tls: the daemon did not listen on its TLS port", line)
    return daemon, pin


def case_tls(bed, probe, state_dir):
    """Kernel helper on 5060: UDP and TCP rewritten, TLS on 5061 arrives unchanged with the pinned key, and the
    advice names TLS as the way round."""
    bed.up("--alg", "on")
    daemon, pin = start_tls_daemon(bed, state_dir)
    try:
        r = bed.probe(probe, "--tls-pin", pin, "--explain")
        check(r.returncode == 22, "tls: exit code %d, expected 22" % r.returncode, r.stdout[-3000:] + r.stderr)
        tail = r.stdout.partition("\nReturn code: 22\n")[2]
        check("- SIP TLS ALG: FALSE\n- Certificate: pinned" in tail, "tls: not reported clean and pinned", tail)
        rc, j = probe_json(bed, probe, "--tls-pin", pin)
        if j is None:
            return
        t = j["tls"]
        check(rc == 22 and t["result"] == 1 and t["certificate"] == "pinned" and t["spki_sha256"] == pin,
              "tls: json %r" % {k: t[k] for k in ("result", "certificate", "spki_sha256")})
        check(t["public_address"] == ROUTER_WAN_IP, "tls: public address %r" % t["public_address"])
        check(any("use SIP over TLS on port 5061" in a for a in j["advice"]), "tls: the advice does not name TLS",
              repr(j["advice"]))
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)


def case_tls_intercepted(bed, probe, state_dir):
    """A middlebox of our own on the router ends TLS with its own CA's certificate and re-encrypts towards the
    daemon: mismatch with the request unchanged (interception possible: the pin could be wrong), and with Via
    and Contact rewritten inside: mismatch, the rewrite reported, interception certain, and the advice that TLS
    will not help."""
    bed.up("--alg", "off")
    daemon, pin = start_tls_daemon(bed, state_dir)
    middlebox_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_middlebox.py")
    redirect = [["nft", "add", "table", "ip", "mitm"],
                ["nft", "add", "chain", "ip", "mitm", "pre", "{ type nat hook prerouting priority -110 ; }"],
                ["nft", "add", "rule", "ip", "mitm", "pre", "iifname", "lan0", "tcp", "dport", "5061",
                 "redirect", "to", ":15061"]]
    try:
        for argv in redirect:
            r = bed.run("exec", "router", *argv)
            check(r.returncode == 0, "intercepted: %s failed" % " ".join(argv), r.stderr)
        for rewrite in (False, True):
            what = "intercepted%s" % (" and rewritten" if rewrite else "")
            workdir = tempfile.mkdtemp(dir=state_dir)
            argv = [bed.script, "exec", "router", sys.executable, middlebox_script, "15061", SERVER_IP, "5061",
                    workdir] + (["--rewrite", CLIENT_IP, ROUTER_WAN_IP] if rewrite else [])
            middlebox = subprocess.Popen(argv, env=bed.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         text=True)
            try:
                check(middlebox.stdout.readline().strip() == "ready", what + ": the middlebox did not start")
                rc, j = probe_json(bed, probe, "-t", "tcp", "--tls-pin", pin)
                if j is None:
                    continue
                t = j["tls"]
                # A key that fails the pin may be the pin's fault; a rewrite inside TLS is proof.
                interception = "certain" if rewrite else "possible"
                check(t["certificate"] == "mismatch" and t["intercepted"] is rewrite
                      and t["interception"] == interception,
                      what + ": certificate %r, intercepted %r, interception %r"
                      % (t["certificate"], t["intercepted"], t["interception"]))
                check(t["issuer"] == "CN=Middlebox Inspection CA", what + ": issuer %r" % t["issuer"])
                check(t["result"] == (2 if rewrite else 1), what + ": result %r" % t["result"], repr(t["hunks"]))
                roles = sorted({c["role"] for h in t["hunks"] for c in h["changes"]})
                check(roles == (["contact", "via"] if rewrite else []), what + ": rewritten roles %r" % roles)
                check(rc == 31, what + ": exit status %d, expected 31 (TLS is not part of it)" % rc)
                check(any("TLS will not help behind this firewall" in a for a in j["advice"]),
                      what + ": no advice that TLS will not help", repr(j["advice"]))
            finally:
                middlebox.terminate()
                middlebox.wait(timeout=10)
    finally:
        bed.run("exec", "router", "nft", "delete", "table", "ip", "mitm")
        daemon.terminate()
        daemon.wait(timeout=10)


def case_nat_mapping(bed, probe):
    """Helper off: the public address is the router's, the port kept; fully random ports: endpoint-dependent."""
    bed.up("--alg", "off", "--alt-port", "5062")
    rc, j = probe_json(bed, probe, "--alt-port", "5062")
    if j is not None:
        check(rc == 11, "nat: exit code %d, expected 11" % rc)
        u = j["udp"]
        check((u["public_address"], u["public_port"], u["port_kept"], u["nat"]) == (ROUTER_WAN_IP, 5060, True, True),
              "nat: UDP public view %r" % ((u["public_address"], u["public_port"], u["port_kept"], u["nat"]),))
        check(u["alternate"]["mapping"] == "endpoint_independent", "nat: mapping %r" % u["alternate"]["mapping"])
        check(j["tcp"]["public_address"] == ROUTER_WAN_IP and j["tcp"]["port_kept"] is True,
              "nat: TCP public view %r / %r" % (j["tcp"]["public_address"], j["tcp"]["port_kept"]))

    bed.up("--alg", "off", "--alt-port", "5062", "--random-ports")
    rc, j = probe_json(bed, probe, "--alt-port", "5062")
    if j is not None:
        check(rc == 11, "random ports: exit code %d, expected 11" % rc)
        u = j["udp"]
        check(u["public_address"] == ROUTER_WAN_IP and u["port_kept"] is False,
              "random ports: UDP public %r port kept %r" % (u["public_address"], u["port_kept"]))
        check(u["alternate"]["mapping"] == "endpoint_dependent", "random ports: mapping %r" % u["alternate"]["mapping"])


def handshake_ms(bed):
    """Median TCP connect time from the client to the daemon: one round trip."""
    code = ("import socket,time,statistics\nts=[]\nfor _ in range(5):\n"
            " t=time.perf_counter();s=socket.create_connection(('%s',5060),timeout=10)\n"
            " ts.append((time.perf_counter()-t)*1000);s.close()\nprint(statistics.median(ts))" % SERVER_IP)
    r = bed.run("exec", "client", sys.executable, "-c", code)
    if not check(r.returncode == 0, "rtt: TCP connect from the client failed", r.stderr):
        return None
    return float(r.stdout)


def case_rtt(bed, probe):
    rtt = 40
    bed.up("--alg", "off", "--rtt", str(rtt))
    ms = handshake_ms(bed)
    # A lower bound only: the delay must be there; how close it comes is bench-probe's business.
    if ms is not None:
        check(ms >= rtt * 0.95, "rtt: a TCP handshake took %.1f ms, less than the %d ms round trip" % (ms, rtt))
    r = bed.probe(probe)
    check(r.returncode == 11, "rtt: the probe across the delayed link exits %d, expected 11" % r.returncode,
          r.stdout[-3000:] + r.stderr)


def served_by(log_dir, servers):
    """For each server, the transports of the probes its daemon log shows."""
    found = []
    for n in range(1, servers + 1):
        path = os.path.join(log_dir, "daemon.log" if n == 1 else "daemon%d.log" % n)
        with open(path) as f:
            text = f.read()
        found.append([t for t in ("udp", "tcp") for _ in re.finditer(
            r"\b%s %s:\d+ " % (t, re.escape(ROUTER_WAN_IP)), text, re.I)])
    return found


def case_scale_out(bed, probe):
    """Two daemon servers behind an nftables numgen DNAT balancer: probes from
    four local UDP ports (four UDP flows, four TCP connections) land on both
    servers, and each sees what one server would: 11 with the helper off; 22
    and exactly the single-server rewrites with it on, so the balancer hides
    nothing from the router's SIP helper and adds nothing of its own."""
    for alg, code in (("off", 11), ("on", 22)):
        bed.up("--alg", alg, "--servers", "2")
        status = bed.status()
        check(status.get("servers") == "2" and len(status.get("daemon_pids", "").split()) == 2,
              "scale_out: status does not show two servers", str(status))
        for lp in (5060, 5062, 5064, 5066):
            r = bed.probe(probe, "-lp", str(lp))
            check(r.returncode == code, "scale_out, helper %s, -lp %d: exit code %d, expected %d"
                  % (alg, lp, r.returncode, code), r.stdout[-3000:] + r.stderr)
            if alg == "on":
                for transport, section in sections(r.stdout).items():
                    notes = [note for note, _, _ in hunks(section) or []]
                    check(notes == EXPECTED_HUNKS[transport], "scale_out, -lp %d: %s report names lines %s, "
                          "expected %s" % (lp, transport, notes, EXPECTED_HUNKS[transport]), section[-3000:])
        # The daemon writes its log from a queue of its own: give the last lines a moment.
        deadline = time.monotonic() + 10
        per_server = served_by(status["log_dir"], 2)
        while sum(len(t) for t in per_server) < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
            per_server = served_by(status["log_dir"], 2)
        for n, transports in enumerate(per_server, 1):
            for t in ("udp", "tcp"):
                check(t in transports, "scale_out, helper %s: server %d served no %s probe (it served %s)"
                      % (alg, n, t, transports))
        check(sum(len(t) for t in per_server) == 8, "scale_out, helper %s: the servers logged %s for 4 probes"
              % (alg, per_server))


def root_links():
    return subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout.count("\n")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def case_lifecycle(bed, probe, state_dir):
    links_before = root_links()
    bed.up("--alg", "off")
    first = bed.status()
    check(first.get("state") == "up", "lifecycle: status after up is %r" % first.get("state"))
    check(root_links() == links_before, "lifecycle: up added links to the root namespace")

    # Nothing may lead out: only our own links, and no route beyond the bed.
    for host, links in (("client", {"lo", "lan0"}), ("router", {"lo", "lan0", "wan0"}), ("server", {"lo", "wan0"})):
        out = bed.run("exec", host, "ip", "-o", "link", "show").stdout
        names = {re.match(r"\d+: ([^:@]+)", l).group(1) for l in out.splitlines()}
        check(names == links, "lifecycle: %s has links %s, expected %s" % (host, sorted(names), sorted(links)))
    for host, default in (("client", True), ("router", False), ("server", False)):
        out = bed.run("exec", host, "ip", "route", "show", "default").stdout
        check(bool(out.strip()) == default, "lifecycle: %s default route: %r" % (host, out.strip()))

    again = bed.up("--alg", "off")
    check("already up" in again.stdout, "lifecycle: a second identical up did not leave the bed alone", again.stdout)
    check(bed.status().get("daemon_pid") == first.get("daemon_pid"), "lifecycle: a second identical up restarted the daemon")

    bed.up("--alg", "on")
    changed = bed.status()
    check(changed.get("alg") == "on" and changed.get("state") == "up", "lifecycle: up --alg on did not switch the bed")
    old_daemon = int(first["daemon_pid"])
    check(not pid_alive(old_daemon), "lifecycle: the rebuild left the old daemon %d running" % old_daemon)

    # A second bed beside the first: both answer the probe, and removing one leaves the other.
    other = Bed(bed.script, bed.daemon, state_dir, suffix="b")
    try:
        other.up("--alg", "off")
        r = other.probe(probe)
        check(r.returncode == 11, "lifecycle: the second bed's probe exits %d, expected 11" % r.returncode)
        other.down()
        check(bed.status().get("state") == "up", "lifecycle: removing the second bed broke the first")
        check(other.namespaces() == [], "lifecycle: the second bed left %s" % other.namespaces())
    finally:
        other.down()

    daemon = int(bed.status()["daemon_pid"])
    for attempt in (1, 2):
        r = bed.down()
        check(r.returncode == 0, "lifecycle: down #%d failed" % attempt, r.stderr)
    check(bed.namespaces() == [], "lifecycle: down left %s" % bed.namespaces())
    check(not pid_alive(daemon), "lifecycle: down left the daemon %d running" % daemon)
    check(bed.status().get("state") == "down", "lifecycle: status after down is not down")

    # A daemon that dies at once: up fails and removes what it built.
    r = bed.run("up", "--daemon", "/bin/false")
    check(r.returncode != 0, "lifecycle: up with a failing daemon succeeded")
    check(bed.namespaces() == [], "lifecycle: a failed up left %s" % bed.namespaces())

    # An up interrupted while it waits for a daemon that never gets ready.
    silent = os.path.join(state_dir, "silent-daemon")
    marker = "59.%07d" % (os.getpid() % 10**7)  # a sleep time no other process uses
    with open(silent, "w") as f:
        f.write("#!/bin/sh\nexec sleep %s\n" % marker)
    os.chmod(silent, 0o755)
    proc = subprocess.Popen([bed.script, "up", "--daemon", silent], env=bed.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (len(bed.namespaces()) == 3 and os.path.isdir(
            os.path.join(state_dir, "sondar-testbed-" + bed.id))):
        time.sleep(0.05)
    time.sleep(0.3)  # let it reach the wait for the daemon
    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = None
    check(rc not in (0, None), "lifecycle: an interrupted up ended with %r" % rc)
    check(bed.namespaces() == [], "lifecycle: an interrupted up left %s" % bed.namespaces())
    stale = processes_with_cmdline(["sleep", marker])
    check(not stale, "lifecycle: an interrupted up left its daemon running (pid %s)" % stale)
    for pid in stale:
        os.kill(pid, signal.SIGKILL)


def processes_with_cmdline(argv):
    wanted = ("\0".join(argv) + "\0").encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if f.read() == wanted:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    script, probe, daemon, case = sys.argv[1:]
    skip_unless_possible()
    state_dir = tempfile.mkdtemp(prefix="sondar-e2e-")
    bed = Bed(os.path.abspath(script), os.path.abspath(daemon), state_dir)
    try:
        if case == "alg_off":
            case_alg_off(bed, probe)
        elif case == "alg_on":
            case_alg_on(bed, probe)
        elif case == "rtt":
            case_rtt(bed, probe)
        elif case == "scale_out":
            case_scale_out(bed, probe)
        elif case == "lifecycle":
            case_lifecycle(bed, probe, state_dir)
        elif case == "alt_port":
            case_alt_port(bed, probe)
        elif case == "lossy_link":
            case_lossy_link(bed, probe)
        elif case == "tls":
            case_tls(bed, probe, state_dir)
        elif case == "tls_intercepted":
            case_tls_intercepted(bed, probe, state_dir)
        elif case == "nat_mapping":
            case_nat_mapping(bed, probe)
        else:
            sys.exit("unknown case " + case)
    finally:
        r = bed.down()
        if r.returncode != 0:
            failures.append("testbed down failed: " + r.stderr)
        shutil.rmtree(state_dir, ignore_errors=True)
    if failures:
        print("FAIL (%d):" % len(failures))
        for f in failures:
            print("  - " + f)
        sys.exit(1)
    print("OK: " + case)


if __name__ == "__main__":
    main()
