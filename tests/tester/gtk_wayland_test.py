#!/usr/bin/env python3
"""sondar under Wayland: in a headless weston of its own, the dialog comes
up with its caption, in its designed size, laid out and drawn as on X11
(read back through its state file). Nothing can click on a headless Wayland
desktop, so the whole run is tested under Xvfb (gtk_dialog_test.py).

    gtk_wayland_test.py SONDAR
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, summary  # noqa: E402
from web_server import wait_until  # noqa: E402

SKIP = 77


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    sondar = sys.argv[1]
    if not shutil.which("weston"):
        print("SKIP: weston not found (scripts/setup installs it)")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="sondar-wayland-")
    os.chmod(tmp, 0o700)
    socket = "sondar-test-wayland"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DISPLAY", "WAYLAND_", "XDG_", "GDK_", "GSK_"))}
    env.update(XDG_RUNTIME_DIR=tmp, HOME=tmp, GTK_A11Y="none", NO_AT_BRIDGE="1")
    weston = dialog = None
    try:
        with open(os.path.join(tmp, "weston.log"), "wb") as log:
            weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}",
                                       "--idle-time=0", "--width=1024", "--height=768"],
                                      env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(os.path.join(tmp, socket)), 30):
            print("SKIP: weston did not start: " + open(os.path.join(tmp, "weston.log")).read()[-2000:])
            return SKIP
        state_path = os.path.join(tmp, "state.json")
        dialog_env = dict(env, WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland", GSK_RENDERER="cairo")
        with open(os.path.join(tmp, "sondar.log"), "wb") as log:
            dialog = subprocess.Popen([sondar, "--state-file", state_path], env=dialog_env,
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        state = wait_until(lambda: (s := read_state(state_path)) and s["window"]["visible"] and s, 30)
        output = open(os.path.join(tmp, "sondar.log"), errors="replace").read()
        check(bool(state), "the dialog comes up on Wayland", output)
        if state:
            window = state["window"]
            check(window["caption"] == "Sondar" and window["client"] == [403, 301] and not window["resizable"],
                  "captioned 'Sondar', 403 x 301, not resizable", window)
            c = {control["name"]: control for control in state["controls"]}
            check(c["Image2"]["visible"] and c["Image2"]["picture"] == [400, 300]
                  and c["Button1"]["rect"] == [8, 86, 90, 25] and c["Button1"]["enabled"]
                  and c["Label_udp"]["text"] == "UDP: nezjištěno",
                  "background, button and labels as designed", [c["Image2"], c["Button1"], c["Label_udp"]])
        time.sleep(0.2)
        check(dialog.poll() is None, "the dialog keeps running", output)
    finally:
        stop(dialog)
        stop(weston)
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
