"""How the mirror daemon answers a mirrored request, for the Python test
double and checks. The C++ side is src/lib/mirror_wire; mirror_wire_test.py
holds these to it, so a change in one fails the tests until the other follows."""
import base64

SERVER_TOKEN = "KelvaroDaemon"
SERVER_LINE = "Server: KelvaroDaemon\r\n"
SOURCE_HEADER = "X-Kelvaro-Source"
CONTENT_TYPE_LINE = "Content-Type: text/plain\r\n"
TRANSPORTS = ("udp", "tcp", "tls")
# The first answer carries Base64 of the request's head, the second of its body.
HEAD_STATUS = (100, "Trying")
BODY_STATUS = (500, "Mirrored")


def source_value(transport, address, port):
    """The source header's value: Base64 of "TRANSPORT ADDRESS PORT"."""
    return base64.b64encode(f"{transport} {address} {port}".encode()).decode()


def status_line(status):
    """b"SIP/2.0 CODE REASON", without its line end."""
    return b"SIP/2.0 %d %s" % (status[0], status[1].encode())
