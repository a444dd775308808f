"""The daemon's "listening on ADDRESS:PORT" start-up line, " (tls)" after the
TLS port: the bed, the Python tests and the shell tests find its ports by it.

As a program: listening.py LOG prints the first plain port LOG names."""

import re
import sys

LINE = re.compile(r"listening on \[?(?P<address>\S*?)\]?:(?P<port>\d{1,5})(?P<tls> \(tls\))?")

# The line in either log format (text, or the message of a JSON line): a
# service started with --log-format json is ready on it too.
READY = r'^listening on |"message": ?"listening on '


def read_listening_line(line):
    """(address, port, tls) from one line, brackets off an IPv6 address; None
    when it is no such line."""
    match = LINE.fullmatch(line.rstrip("\r\n"))
    if not match or int(match["port"]) > 65535:
        return None
    return match["address"], int(match["port"]), bool(match["tls"])


def first_port(text, tls=False):
    """The port of the first such line in `text` (the TLS one with tls), or None."""
    for line in text.splitlines():
        found = read_listening_line(line)
        if found and found[2] == tls:
            return found[1]
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: listening.py LOG")
    with open(sys.argv[1], errors="replace") as f:
        port = first_port(f.read())
    if port is None:
        sys.exit(1)
    print(port)
