#!/usr/bin/env python3
"""kelvaro.exe under Wine against kelvaro-daemon on loopback: the same probe
as on Linux, built for Windows, with its console input and its sockets.

    probe_test.py KELVARO_EXE KELVARO_DAEMON
"""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from servers import MirrorDaemon, free_port  # noqa: E402
from winebox import WineBox, missing_tools, windows_path  # noqa: E402
from checks import check, summary  # noqa: E402





def lines_of(data):
    # The Windows C runtime writes line feeds as CR LF in text mode.
    return data.decode("utf-8", errors="replace").replace("\r\n", "\n").split("\n")


def main(probe, daemon_path):
    if missing_tools(display=False):
        print(f"SKIP: not found: {' '.join(missing_tools(display=False))}")
        return 77
    daemon = MirrorDaemon(daemon_path)
    try:
        with WineBox(display=False) as box:
            exe = windows_path(probe)
            port = daemon.port

            # Non-interactive, as the tester runs it.
            local = free_port(socket.SOCK_DGRAM)
            def served():
                return [line for line in daemon.lines if " mirrored " in line]
            seen = len(served())
            result = box.run(["wine", exe, "-n", "-si", "127.0.0.1", "-sp", str(port), "-lp", str(local)],
                             timeout=120)
            out = lines_of(result.stdout)
            check(result.returncode == 11, f"non-interactive run ends with 11 (got {result.returncode})",
                  result.stderr.decode(errors="replace"))
            for expected in ["Settings:", "- Test UDP: true", "- Test TCP: true", "- Server IP: 127.0.0.1",
                             f"- Server port: {port}", f"- Local port: {local}",
                             f"DEBUG: Sent from 127.0.0.1:{local} to 127.0.0.1:{port}:",
                             "##    - SIP UDP ALG: FALSE", "###   - SIP TCP ALG: FALSE", "Return code: 11"]:
                check(expected in out, f"output has the line {expected!r}")
            check(out.count("INFO: No differences between sent request and received mirrored request") == 2,
                  "both transports find the mirror unchanged")
            check(len(served()) - seen == 2, f"the daemon saw one UDP and one TCP probe ({served()[seen:]})")

            # Interactive: the answers come through the console input of the
            # Windows build (a pipe here), one line per prompt.
            local = free_port(socket.SOCK_DGRAM)
            answers = f"y\n\n127.0.0.1\n{port}\n{local}\n\n\n\n".encode()
            result = box.run(["wine", exe], timeout=120, input=answers)
            text = "\n".join(lines_of(result.stdout))
            check(result.returncode == 11, f"interactive run ends with 11 (got {result.returncode})",
                  result.stderr.decode(errors="replace"))
            for prompt in ["Perform the SIP UDP ALG test? [Y/n]: ", "Perform the SIP TCP ALG test? [Y/n]: ",
                           "Server where Kelvaro daemon is running:", "- IP: ", "- Port [5060]: ",
                           "Local port [5060]: ", "Test ended, press any key to exit..."]:
                check(prompt in text, f"interactive run shows {prompt!r}")
            check(f"- Local port: {local}" in text, "the typed local port is used")

            # End of input at the first prompt refuses both tests.
            result = box.run(["wine", exe], timeout=120, input=b"")
            check(result.returncode == 1, f"no input at all ends with 1 (got {result.returncode})")
            check(b"ERROR: Invalid test selected" in result.stderr, "and reports that no test was selected",
                  result.stderr.decode(errors="replace"))

            # A refused TCP connection is that transport's own failure.
            closed = free_port()
            result = box.run(["wine", exe, "-n", "-t", "tcp", "-si", "127.0.0.1", "-sp", str(closed)],
                             timeout=120)
            check(result.returncode == 34, f"TCP test against a closed port ends with 34 (got {result.returncode})")
            check(b"ERROR: Couldn't create the TCP socket: " in result.stderr,
                  "and reports the refused connection", result.stderr.decode(errors="replace"))

            result = box.run(["wine", exe, "-n"], timeout=120)
            check(result.returncode == 1 and b"ERROR: Invalid server IP: <>" in result.stderr,
                  "-n alone stops at the address check with 1")

            result = box.run(["wine", exe, "-h"], timeout=120)
            out = lines_of(result.stdout)
            check(result.returncode == 0 and out[:2] == ["", out[1]] and out[1].startswith("Usage mode:    "),
                  "-h prints the help and ends with 0")
    finally:
        daemon.stop()
    return summary()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
