"""The ALG emulator's profiles: what each emulated router does to SIP, and
the probe's exit status that follows. The names are stable: tests and
expectations refer to them.

Every profile sits behind a NAT of one of three kinds:
  preserve     port-preserving: the public port is the local port
  independent  endpoint-independent: another port, but one public port per
               local port whatever the destination (40000 + port mod 20000)
  random       a new random public port for every flow
and edits on the standard port 5060 only, or on every port redirected to it
(5060 and the bed's --alt-port). "address" below is the client's private
address (10.201.0.2), "public" the router's WAN address (198.18.100.1)."""

import dataclasses
import textwrap

from . import edits as e


@dataclasses.dataclass(frozen=True)
class Profile:
    name: str
    does: str  # what it does, as --help and the README list it
    request: tuple = ()  # edits to requests, in order
    answers: tuple = ()  # edits to the daemon's answers
    nat: str = "preserve"
    every_port: bool = False  # edits on every port, not only 5060
    transports: tuple = ("udp", "tcp")  # where it edits; elsewhere it only does NAT
    drop_invites: bool = False  # INVITEs to 5060 go nowhere
    exit_status: int = 22  # the probe's, for "kelvaro -n -si SERVER"


PROFILES = [
    Profile("via-contact", "top Via and Contact: address -> public, ports as written",
            request=(e.via_address, e.contact_address)),
    Profile("mapped-port", "top Via and Contact: address:port -> public:mapped port; SDP o=/c= -> public, "
            "m= port -> 40000 + port mod 20000; Content-Length fitted",
            request=(e.via_contact_mapped, e.sdp_addresses, e.sdp_media_port, e.fix_length),
            nat="independent", every_port=True),
    Profile("call-id", "top Via, Contact and the host part of Call-ID: address -> public",
            request=(e.via_address, e.contact_address, e.call_id_host)),
    Profile("sdp-note", "SDP o=/c= -> public, and a line 'i=original address ADDRESS' added after s=; "
            "Content-Length fitted",
            request=(e.sdp_addresses, e.sdp_note, e.fix_length)),
    Profile("stale-length", "SDP o=/c= -> public (the body grows by 4 bytes), Content-Length left as sent",
            request=(e.sdp_addresses,)),
    Profile("proxy", "a proxy on the way: its own Via on top (public:port, branch z9hG4bKalgemu...), "
            "Record-Route <sip:public;lr> after the Vias, Max-Forwards one less; its Via taken off the answers",
            request=(e.proxy_via, e.record_route, e.max_forwards_down), answers=(e.answer_drop_own_via,)),
    Profile("server-private", "request-URI and To: the server's address -> its private-side address 172.16.20.20",
            request=(e.server_private,)),
    Profile("answers-only", "the request untouched; in the answers the top Via's received= -> address and "
            "rport= -> the local port", answers=(e.answer_received_private,), exit_status=11),
    Profile("drop-5060", "INVITEs to port 5060 silently dropped (UDP and TCP); other ports untouched",
            drop_invites=True, exit_status=44),
    Profile("udp-only", "top Via, Contact and SDP o=/c= -> public, Content-Length fitted, over UDP only; "
            "TCP untouched",
            request=(e.via_address, e.contact_address, e.sdp_addresses, e.fix_length), transports=("udp",),
            nat="random", exit_status=21),
    Profile("lower-case", "every header name in lower case; top Via and Contact: address -> public",
            request=(e.lower_case_names, e.via_address, e.contact_address)),
    Profile("compact", "header names in compact form (v, m, l, i, f, t, c); top Via, Contact and SDP o=/c= "
            "-> public; Content-Length fitted",
            request=(e.compact_names, e.via_address, e.contact_address, e.sdp_addresses, e.fix_length),
            nat="independent"),
    Profile("strip-sdp", "the SDP body removed, Content-Length 0",
            request=(e.strip_sdp,)),
    Profile("random-nat", "top Via, Contact and SDP o=/c= -> public, Content-Length fitted",
            request=(e.via_address, e.contact_address, e.sdp_addresses, e.fix_length),
            nat="random", every_port=True),
]

BY_NAME = {p.name: p for p in PROFILES}
NAT_TEXT = {"preserve": "port-preserving", "independent": "endpoint-independent", "random": "random per flow"}


def table():
    """The profiles as text for --help: name, NAT, ports, exit status, what it does."""
    rows = []
    for p in PROFILES:
        scope = "every port" if p.every_port else "5060"
        rows.append("  %-15s %s NAT, edits on %s, probe exits %d:\n%s"
                    % (p.name, NAT_TEXT[p.nat], scope, p.exit_status,
                       textwrap.fill(p.does, 78, initial_indent=" " * 6, subsequent_indent=" " * 6)))
    return "\n".join(rows) + "\n"
