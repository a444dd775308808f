"""Just enough SIP for the ALG emulator: a message cut into its start line,
header lines and body, framing on a byte stream by Content-Length, and the
line edits the profiles are made of. Header lines are kept as written, so a
message that no edit touches goes out byte for byte as it came."""

import re

COMPACT = {"via": "v", "contact": "m", "content-length": "l", "call-id": "i", "from": "f", "to": "t",
           "content-type": "c", "subject": "s", "supported": "k"}
LONG = {short: name for name, short in COMPACT.items()}


def canonical(name):
    """A header name in lower case and long form: "v" and "VIA" are "via"."""
    name = name.strip().lower()
    return LONG.get(name, name)


class Message:
    def __init__(self, head, body):
        lines = head.split("\r\n")
        self.start, self.headers, self.body = lines[0], lines[1:], body

    @staticmethod
    def parse(data):
        """data (bytes) as a Message, or None when it holds no header block."""
        text = data.decode("latin-1")
        head, sep, body = text.partition("\r\n\r\n")
        return Message(head, body) if sep else None

    def encode(self):
        return ("\r\n".join([self.start] + self.headers) + "\r\n\r\n" + self.body).encode("latin-1")

    @property
    def is_request(self):
        return not self.start.startswith("SIP/2.0 ")

    @property
    def method(self):
        return self.start.split(" ", 1)[0] if self.is_request else ""

    def indexes(self, name):
        """Positions of the header lines called name (any case, long or compact)."""
        return [i for i, line in enumerate(self.headers) if ":" in line and canonical(line.split(":", 1)[0]) == name]

    def value(self, name):
        found = self.indexes(name)
        return self.headers[found[0]].split(":", 1)[1].strip() if found else None

    def set_length(self, n):
        """Writes n into Content-Length, keeping the name as it stands."""
        for i in self.indexes("content-length"):
            name = self.headers[i].split(":", 1)[0]
            self.headers[i] = "%s: %d" % (name, n)

    def body_lines(self):
        return self.body.split("\r\n")

    def set_body_lines(self, lines):
        self.body = "\r\n".join(lines)


def replace_host(text, old, new, port=None):
    """text with the address old replaced by new; with port given, a port
    written after old ("old:5060") becomes port."""
    if port is not None:
        text = re.sub(r"(?<![\d.])%s:\d+(?!\d)" % re.escape(old), "%s:%s" % (new, port), text)
    return re.sub(r"(?<![\d.])%s(?![\d])" % re.escape(old), new, text)


def frame(buffer):
    """The length of the first whole message in buffer (bytes, framed by
    its Content-Length, 0 without one), or None while it is incomplete."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buffer[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, sep, value = line.partition(":")
        if sep and canonical(name) == "content-length" and value.strip().isdigit():
            length = int(value.strip())
    total = end + 4 + length
    return total if len(buffer) >= total else None
