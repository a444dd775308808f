#!/usr/bin/env python3
"""Sondar.exe under Wine and Xvfb: the dialog as it starts, its links (the
shell's "open" is caught in a file), one test run started by a click on
"Testování" against kelvaro-daemon and a local web server, a second run, and
closing the dialog. The dialog writes its control
states to a file (--state-file); screenshots go to the output folder.

Loopback mode (default) runs in a network namespace of its own, so the
dialog's fixed port 5060 and the speed-test port never meet other programs.
The probe binds UDP port 5060 on its local address, and Wine binds such a
socket to the wildcard address, so nothing else in the namespace may hold
port 5060: the daemon listens on another loopback address and port, and a
NAT rule sends what goes to the built-in server address's port 5060 there
(a plain DNAT, no SIP helper: the packets arrive unchanged). The route to the
server address gets another loopback source, so the probe never talks to
its own socket. Needs root, or user namespaces, and nft.

Test-bed mode (--testbed) runs in the client of scripts/testbed with the
kernel's SIP ALG on the router: both transports must come out rewritten.

    dialog_test.py --sondar EXE --daemon KELVARO_DAEMON --server ADDR --speed-url URL
                   --probe-home-url URL --maker-home-url URL --help-page-url URL --out DIR
                   [--testbed SCRIPT]
"""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from web_server import wait_until  # noqa: E402
from netns import SKIP, in_loopback_namespace, in_testbed, local_servers, loopback_network  # noqa: E402
from winebox import WineBox, WineError, missing_tools, windows_path  # noqa: E402
from checks import check, summary  # noqa: E402
from dialog_checks import (SPEED_FILE_SIZE, Dialog, check_controls_at_start,  # noqa: E402
                           check_servers_saw_one_run, close_during_download, dialog_settings,
                           parse_dialog_arguments, run_once, start_and_first_run)

HERE = os.path.abspath(__file__)
WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x40000, 0x20000, 0x10000
WS_SYSMENU, WS_CAPTION = 0x80000, 0xC00000


class WineDialog(Dialog):
    """The running Sondar.exe."""

    program = "Sondar.exe"

    def __init__(self, box, exe, state_name="state.json", settings=()):
        self.box = box
        self.log = open(box.path(state_name + ".log"), "wb")
        state_path = box.path(state_name)
        super().__init__(box.start(["wine", windows_path(exe), "--state-file", windows_path(state_path)] + list(settings),
                                   stdout=self.log), state_path)

    def key(self, keys):
        self.box.xdotool("key", keys)

    def opened_pages(self):
        """Pages opened with the shell's "open", caught in a file (WineBox.capture_urls)."""
        try:
            with open(self.box.path("opened.txt"), encoding="utf-8", errors="replace") as f:
                return [line.strip() for line in f if line.strip()]
        except OSError:
            return []

    def screenshot(self, out_dir, name):
        """The dialog's window, as a PNG in out_dir."""
        state = self.state()
        self.box.screenshot(os.path.join(out_dir, name), state["window"]["window_rect"] if state else None)

    def click(self, name):
        """A real mouse click in the middle of a control."""
        state = self.state()
        x0, y0 = state["window"]["client_origin"]
        left, top, width, height = self.control(state, name)["rect"]
        self.box.xdotool("mousemove", "--sync", str(x0 + left + width // 2), str(y0 + top + height // 2))
        self.box.xdotool("click", "1")


def check_start(state):
    """The dialog as it starts, with the Windows window styles."""
    style = state["window"]["style"]
    check(style & WS_CAPTION == WS_CAPTION and style & WS_SYSMENU, "title bar with the system menu")
    check(not style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
          "fixed border, no minimise or maximise button", hex(style))
    check(state["window"]["themed"], "visual styles are on (labels drawn transparently)")
    check_controls_at_start(state)


def failed_probe_write(box, exe, out_dir):
    """A probe file that cannot be written (a folder of that name stands in
    the temporary directory): the standard error box, captioned with the
    title, and the dialog stays in its running state."""
    temp = box.run(["wine", "cmd", "/c", "echo %TEMP%"], timeout=60, check=True).stdout.decode().strip()
    drive, rest = temp.split(":", 1)
    assert drive.upper() == "C", temp
    blocker = os.path.join(box.path("prefix/drive_c"), *rest.strip("\\").split("\\"), "kelvaro.exe")
    os.makedirs(blocker)
    dialog = WineDialog(box, exe, "state-error.json")
    try:
        dialog.wait(lambda s: s["window"]["visible"], 120, "the dialog")
        dialog.click("Button1")
        state = dialog.wait(lambda s: s["boxes"], 60, "the error box")
        check(state["boxes"].startswith("error: Cannot create file \"") and "kelvaro.exe" in state["boxes"],
              "an error box tells that the probe file cannot be created", state["boxes"])
        shown = wait_until(lambda: box.visible_windows("^Brenvik Sondar$"), 30)
        check(len(shown) == 1, "the box is captioned 'Brenvik Sondar'", shown)
        box.screenshot(os.path.join(out_dir, "sondar-error.png"), (0, 0, 640, 480))
        box.xdotool("key", "Return")
        state = dialog.wait(lambda s: not box.visible_windows("^Brenvik Sondar$"), 30, "the box to close")
        c = {control["name"]: control for control in state["controls"]}
        check(not c["Button1"]["enabled"] and c["Image1"]["visible"] and c["Image1"]["animate"]
              and not c["Image2"]["visible"] and c["Label1"]["text"] == "Inicializace",
              "after the box the dialog stays in its running state",
              (c["Button1"]["enabled"], c["Image1"], c["Label1"]["text"]))
        box.xdotool("key", "alt+F4")
        check(dialog.wait_exit() == 0, "and closing it ends Sondar.exe with 0")
    finally:
        if dialog.proc.poll() is None:
            dialog.proc.kill()
            dialog.proc.wait()
        os.rmdir(blocker)


def inside(args):
    """The Wine part, in the network the outer part prepared."""
    expected = 22 if args.testbed else 11
    url = urllib.parse.urlsplit(args.speed_url)
    daemon = web = None
    try:
        if not args.testbed:
            daemon, web = local_servers(args.daemon, args.server, url, SPEED_FILE_SIZE)
        with WineBox(display=True) as box:
            box.capture_urls(box.path("opened.txt"))
            dialog = WineDialog(box, args.sondar, settings=dialog_settings(args))
            try:
                start_and_first_run(dialog, args, expected, check_start, start_timeout=120, settle=1)
                temp_probes = [os.path.join(d, f) for d, _, files in os.walk(box.path("prefix/drive_c/users"))
                               for f in files if f.lower() == "kelvaro.exe"]
                check(not temp_probes, "the probe file is gone from the temporary directory", temp_probes)
                check_servers_saw_one_run(daemon, web, url.path)

                # "Testovat znovu" runs the whole test again.
                if args.testbed:
                    run_once(dialog, expected, args.out, "sondar-again.png")
                    # Alt+F4 closes the dialog at rest, which ends the program.
                    box.xdotool("key", "alt+F4")
                    check(dialog.wait_exit() == 0, "closing the dialog ends Sondar.exe with 0")
                else:
                    # Closed during its download; the cookie the server set in
                    # the first download goes with the second.
                    close_during_download(dialog, web)
                    requests = [headers for path, headers in web.requests if path == url.path]
                    check(len(requests) == 2 and "sondar_session=1" in requests[-1].get("Cookie", ""),
                          "the second download sends the session cookie", requests[-1:])
                    failed_probe_write(box, args.sondar, args.out)
            finally:
                if dialog.proc.poll() is None:
                    dialog.proc.kill()
                    dialog.proc.wait()
    except (AssertionError, WineError) as e:
        check(False, str(e))
    finally:
        if web:
            web.stop()
        if daemon:
            daemon.stop()
    return summary()


def main():
    args = parse_dialog_arguments(__doc__, "Sondar.exe")
    os.makedirs(args.out, exist_ok=True)
    if missing_tools(display=True):
        print(f"SKIP: not found: {' '.join(missing_tools(display=True))}")
        return SKIP
    if args.inside:
        if not args.testbed:
            loopback_network(args.server)
        return inside(args)
    if args.testbed:
        return in_testbed(args.testbed, "wine", args.daemon, args.speed_url, SPEED_FILE_SIZE, HERE, sys.argv[1:])
    return in_loopback_namespace(HERE, sys.argv[1:], [args.server, urllib.parse.urlsplit(args.speed_url).hostname])


if __name__ == "__main__":
    sys.exit(main())
