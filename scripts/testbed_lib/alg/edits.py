"""The edits an emulated ALG makes to one SIP message, each a function of
the message and the flow it travels in. The profiles are lists of these."""

import dataclasses
import re

from .sip import COMPACT, canonical, replace_host

OWN_BRANCH = "z9hG4bKalgemu"  # the proxy profile's Via branch prefix


@dataclasses.dataclass
class Flow:
    transport: str  # "udp" or "tcp"
    private: str  # the client's address and port, as the router received them
    private_port: int
    public: str  # the router's WAN address and the port the flow got there
    public_port: int
    server: str  # where the flow goes
    server_port: int
    server_private: str  # the server's address on its private side, for a DNAT'ing ALG


def _lines(msg, name, first_only=False):
    found = msg.indexes(name)
    return found[:1] if first_only else found


def via_address(msg, flow):
    """Top Via: our address becomes the public address; the port stays as written."""
    for i in _lines(msg, "via", first_only=True):
        msg.headers[i] = replace_host(msg.headers[i], flow.private, flow.public)


def contact_address(msg, flow):
    for i in _lines(msg, "contact"):
        msg.headers[i] = replace_host(msg.headers[i], flow.private, flow.public)


def via_contact_mapped(msg, flow):
    """Top Via and Contact: our address and port become the public address and the flow's public port."""
    for i in _lines(msg, "via", first_only=True) + _lines(msg, "contact"):
        msg.headers[i] = replace_host(msg.headers[i], flow.private, flow.public, flow.public_port)


def call_id_host(msg, flow):
    for i in _lines(msg, "call-id"):
        msg.headers[i] = replace_host(msg.headers[i], flow.private, flow.public)


def sdp_addresses(msg, flow):
    """SDP o= and c=: our address becomes the public address."""
    msg.set_body_lines([replace_host(l, flow.private, flow.public) if l[:2] in ("o=", "c=") else l
                        for l in msg.body_lines()])


def media_port(port):
    """The RTP port an ALG maps a media port to: another one, the same each time."""
    return 40000 + int(port) % 20000


def sdp_media_port(msg, flow):
    msg.set_body_lines([re.sub(r"^(m=\S+ )(\d+)", lambda m: m.group(1) + str(media_port(m.group(2))), l)
                        for l in msg.body_lines()])


def sdp_note(msg, flow):
    """An SDP i= line after s= that carries our original address."""
    lines = msg.body_lines()
    at = next((n + 1 for n, l in enumerate(lines) if l.startswith("s=")), len(lines))
    lines.insert(at, "i=original address %s" % flow.private)
    msg.set_body_lines(lines)


def fix_length(msg, flow):
    msg.set_length(len(msg.body.encode("latin-1")))


def strip_sdp(msg, flow):
    msg.body = ""
    msg.set_length(0)


def proxy_via(msg, flow):
    """A proxy's own Via on top, with a branch of its own."""
    branch = OWN_BRANCH + format(flow.public_port, "x")
    msg.headers.insert(0, "Via: SIP/2.0/%s %s:%d;branch=%s" % (flow.transport.upper(), flow.public, flow.public_port,
                                                               branch))


def record_route(msg, flow):
    """Record-Route after the last Via."""
    at = max(msg.indexes("via"), default=-1) + 1
    msg.headers.insert(at, "Record-Route: <sip:%s;lr>" % flow.public)


def max_forwards_down(msg, flow):
    for i in _lines(msg, "max-forwards"):
        name, _, value = msg.headers[i].partition(":")
        if value.strip().isdigit():
            msg.headers[i] = "%s: %d" % (name, max(0, int(value) - 1))


def server_private(msg, flow):
    """Request-URI and To: the server's public address becomes its private-side one."""
    msg.start = replace_host(msg.start, flow.server, flow.server_private)
    for i in _lines(msg, "to"):
        msg.headers[i] = replace_host(msg.headers[i], flow.server, flow.server_private)


def lower_case_names(msg, flow):
    msg.headers = [_rename(l, lambda n: n.lower()) for l in msg.headers]


def compact_names(msg, flow):
    msg.headers = [_rename(l, lambda n: COMPACT.get(canonical(n), n)) for l in msg.headers]


def _rename(line, new_name):
    name, sep, rest = line.partition(":")
    return new_name(name.strip()) + sep + rest if sep else line


def answer_received_private(msg, flow):
    """Answers: the top Via's received= and rport= turned back into our private address and port."""
    for i in _lines(msg, "via", first_only=True):
        line = re.sub(r";received=[^;,\s]+", ";received=" + flow.private, msg.headers[i])
        msg.headers[i] = re.sub(r";rport=\d+", ";rport=%d" % flow.private_port, line)


def answer_drop_own_via(msg, flow):
    """Answers: the proxy takes its own Via off the top again."""
    top = _lines(msg, "via", first_only=True)
    if top and OWN_BRANCH in msg.headers[top[0]]:
        del msg.headers[top[0]]
