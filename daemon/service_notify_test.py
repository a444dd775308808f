#!/usr/bin/env python3
"""The daemon's notices to a service manager, heard on a NOTIFY_SOCKET of
our own: READY=1 once it serves, RELOADING=1 then READY=1 around a SIGHUP,
STOPPING=1 on SIGTERM, and a clean exit. The daemon opens libsystemd only
when NOTIFY_SOCKET is set, so this is the test that it does and finds what
it needs there.

  usage: service_notify_test.py DAEMON
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile


def main():
    daemon = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(60)  # generous for a loaded machine or a sanitizer build
        proc = subprocess.Popen([daemon, "--address", "127.0.0.1", "--port", "0"],
                                env=dict(os.environ, NOTIFY_SOCKET=path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        heard = []
        try:
            def expect(state):
                notice = listener.recv(4096).decode()
                heard.append(notice)
                if not notice.startswith(state):
                    raise AssertionError("expected %s, heard %r" % (state, heard))
            expect("READY=1")
            proc.send_signal(signal.SIGHUP)
            expect("RELOADING=1\nMONOTONIC_USEC=")
            expect("READY=1")
            proc.send_signal(signal.SIGTERM)
            expect("STOPPING=1")
            if proc.wait(timeout=60) != 0:
                raise AssertionError("exit status %d" % proc.returncode)
        except (AssertionError, socket.timeout) as e:
            print("FAIL: %s (heard %r)" % (e, heard))
            return 1
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("ok: %s" % " | ".join(n.replace("\n", " ") for n in heard))
    return 0


if __name__ == "__main__":
    sys.exit(main())
