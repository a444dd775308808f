#!/usr/bin/env python3
"""sondar, the dialog on GTK 4, under Xvfb (drawn with GTK's cairo renderer,
GSK_RENDERER=cairo): the dialog as it starts, its links (the desktop's
browser is a script that writes the address to a file), one test run
started by a click on "Testování" against kelvaro-daemon and a local web
server, and how it ends. Clicks and keys go through xdotool, as for the
Windows dialog under Wine; the dialog writes its control states to a file
(--state-file); screenshots go to the output folder.

Loopback mode (default) runs in a network namespace of its own, with the
daemon behind a plain NAT rule for the built-in server address (see
tests/support/netns.py); the run is closed during its second download, and
a probe file that cannot be written shows the error box. Test-bed mode
(--testbed) runs in the client of scripts/testbed, behind the kernel's SIP
ALG: both transports come out rewritten, the help button opens its page, and
a second run follows.

    gtk_dialog_test.py --sondar EXE --daemon KELVARO_DAEMON --server ADDR --speed-url URL
                       --probe-home-url URL --maker-home-url URL --help-page-url URL --out DIR
                       [--testbed SCRIPT]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "support"))
from checks import check, summary  # noqa: E402
from dialog_checks import (SPEED_FILE_SIZE, Dialog, check_controls_at_start,  # noqa: E402
                           check_servers_saw_one_run, close_during_download, dialog_settings,
                           parse_dialog_arguments, run_once, start_and_first_run)
from netns import SKIP, in_loopback_namespace, in_testbed, local_servers, loopback_network  # noqa: E402
from web_server import wait_until  # noqa: E402
from xvfb import Xvfb, missing_x_tools  # noqa: E402

BOX_TITLE = "^Brenvik Sondar$"
# The probe's private temporary directory (tester/platform/posix), under
# the /tmp of this run's own (tests/support/netns.py).
PROBE_DIR = f"/tmp/sondar-{os.geteuid()}"

BROWSER = """#!/bin/sh
printf '%s\\n' "$1" >> "{log}"
"""
BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Test browser
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""
MIMEAPPS = """[Default Applications]
x-scheme-handler/http=sondar-test-browser.desktop
x-scheme-handler/https=sondar-test-browser.desktop
"""


def desktop_env(tmp, display_env):
    """A desktop of its own: X11 on Xvfb, GTK drawing without GL, and a
    "browser" that writes each address it is given to opened.txt."""
    dirs = {name: os.path.join(tmp, name) for name in ("home", "config", "data", "cache", "runtime")}
    for path in dirs.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
    script = os.path.join(tmp, "browser.sh")
    with open(script, "w") as f:
        f.write(BROWSER.format(log=os.path.join(tmp, "opened.txt")))
    os.chmod(script, 0o755)
    os.makedirs(os.path.join(dirs["data"], "applications"), exist_ok=True)
    with open(os.path.join(dirs["data"], "applications", "sondar-test-browser.desktop"), "w") as f:
        f.write(BROWSER_ENTRY.format(script=script))
    with open(os.path.join(dirs["config"], "mimeapps.list"), "w") as f:
        f.write(MIMEAPPS)
    env = {k: v for k, v in display_env.items() if not k.startswith(("XDG_", "WAYLAND_", "GDK_", "GTK_", "GSK_"))}
    # The dialog draws with cairo; gl-disable also keeps GDK from probing GL
    # at start, which loads the Mesa driver and unloads it again when EGL is
    # refused (no GPU behind Xvfb). What the driver leaves behind then lies in
    # code that is gone by exit, so LeakSanitizer can name no library for it.
    env.update(GDK_BACKEND="x11", GDK_DEBUG="gl-disable", GSK_RENDERER="cairo", GTK_A11Y="none", NO_AT_BRIDGE="1",
               HOME=dirs["home"], XDG_CONFIG_HOME=dirs["config"], XDG_DATA_HOME=dirs["data"],
               XDG_CACHE_HOME=dirs["cache"], XDG_RUNTIME_DIR=dirs["runtime"])
    # Under the sanitizers, the toolkit's own allocations that live until the
    # end are not ours to report.
    supp = os.path.join(os.path.dirname(HERE), "lsan.supp")
    env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), f"suppressions={supp}",
                                                 "print_suppressions=0"]))
    return env


class GtkDialog(Dialog):
    """The running sondar."""

    program = "sondar"

    def __init__(self, xvfb, env, tmp, exe, state_name="state.json", settings=()):
        self.xvfb = xvfb
        self.tmp = tmp
        self.log_path = os.path.join(tmp, state_name + ".log")
        state_path = os.path.join(tmp, state_name)
        with open(self.log_path, "wb") as log:
            proc = subprocess.Popen([exe, "--state-file", state_path] + list(settings), env=env, cwd=tmp,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        super().__init__(proc, state_path)

    def window(self):
        """The X window's id and geometry (x, y, width, height) on the screen."""
        ids = wait_until(lambda: self.xvfb.visible_windows("^Sondar$"), 30)
        if not ids:
            raise AssertionError("no window 'Sondar' on the display")
        geometry = dict(line.split("=", 1) for line in self.xvfb.xdotool("getwindowgeometry", "--shell",
                                                                          ids[0]).split())
        return ids[0], [int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]

    def screenshot(self, out_dir, name):
        self.xvfb.screenshot(os.path.join(out_dir, name), self.window()[1])

    def click(self, name):
        """A real mouse click in the middle of a control."""
        state = self.state()
        x, y = self.window()[1][:2]
        dx, dy = state["window"]["client_offset"]
        left, top, width, height = self.control(state, name)["rect"]
        self.xvfb.xdotool("mousemove", "--sync", str(x + dx + left + width // 2), str(y + dy + top + height // 2))
        self.xvfb.xdotool("click", "1")

    def key(self, keys):
        # No window manager gives the dialog the keyboard: it is given it here.
        self.xvfb.xdotool("windowfocus", "--sync", self.window()[0])
        self.xvfb.xdotool("key", keys)

    def opened_pages(self):
        try:
            with open(os.path.join(self.tmp, "opened.txt"), encoding="utf-8", errors="replace") as f:
                return [line.strip() for line in f if line.strip()]
        except OSError:
            return []

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check_start(state):
    """The dialog as it starts: GTK's own window properties, then what every dialog shows."""
    window = state["window"]
    check(window["resizable"] is False, "the dialog cannot be resized")
    check(window["icon"] == "sondar", f"the window icon is the logo ({window['icon']!r})")
    check(window["background"] == "#f0f0f0", "the button-face background", window["background"])
    check(window["themed"], "labels are drawn transparently")
    check_controls_at_start(state)


def failed_probe_write(xvfb, env, tmp, exe, out_dir):
    """A probe file that cannot be written (a folder of that name stands in
    the private temporary directory): the error box, captioned with the
    title, and the dialog stays in its running state."""
    os.makedirs(PROBE_DIR, mode=0o700, exist_ok=True)
    os.chmod(PROBE_DIR, 0o700)
    blocker = os.path.join(PROBE_DIR, "kelvaro.exe")
    if os.path.isfile(blocker):
        os.unlink(blocker)
    os.makedirs(blocker)
    dialog = GtkDialog(xvfb, env, tmp, exe, "state-error.json")
    try:
        dialog.wait(lambda s: s["window"]["visible"], 60, "the dialog")
        dialog.click("Button1")
        state = dialog.wait(lambda s: s["boxes"], 60, "the error box")
        check(state["boxes"].startswith("error: Cannot create file \"") and "kelvaro.exe" in state["boxes"],
              "an error box tells that the probe file cannot be created", state["boxes"])
        shown = wait_until(lambda: xvfb.visible_windows(BOX_TITLE), 30)
        check(len(shown) == 1, "the box is captioned 'Brenvik Sondar'", shown)
        time.sleep(0.5)  # let the box paint for the screenshot
        xvfb.screenshot(os.path.join(out_dir, "sondar-error.png"), (0, 0, 640, 480))
        if shown:
            xvfb.xdotool("windowfocus", "--sync", shown[0])
            xvfb.xdotool("key", "Return")
        dialog.wait(lambda s: not xvfb.visible_windows(BOX_TITLE), 30, "the box to close")
        state = dialog.wait(lambda s: True, 5, "the state")
        c = {control["name"]: control for control in state["controls"]}
        check(not c["Button1"]["enabled"] and c["Image1"]["visible"] and c["Image1"]["animate"]
              and not c["Image2"]["visible"] and c["Label1"]["text"] == "Inicializace",
              "after the box the dialog stays in its running state",
              (c["Button1"]["enabled"], c["Image1"], c["Label1"]["text"]))
        dialog.key("alt+F4")
        check(dialog.wait_exit() == 0, "and closing it ends sondar with 0", dialog.output())
    finally:
        dialog.stop()
        os.rmdir(blocker)


def inside(args):
    """The dialog's part, in the network the outer part prepared."""
    expected = 22 if args.testbed else 11
    url = urllib.parse.urlsplit(args.speed_url)
    daemon = web = None
    tmp = tempfile.mkdtemp(prefix="sondar-gtk-")
    xvfb = None
    try:
        if not args.testbed:
            daemon, web = local_servers(args.daemon, args.server, url, SPEED_FILE_SIZE)
        xvfb = Xvfb(tmp)
        env = desktop_env(tmp, xvfb.env)
        dialog = GtkDialog(xvfb, env, tmp, args.sondar, settings=dialog_settings(args))
        try:
            start_and_first_run(dialog, args, expected, check_start, start_timeout=60, settle=0.5)
            check(not os.path.exists(os.path.join(PROBE_DIR, "kelvaro.exe")),
                  "the probe file is gone from the temporary directory")
            check_servers_saw_one_run(daemon, web, url.path)

            if args.testbed:
                # "Testovat znovu" runs the whole test again; Alt+F4 at rest ends the program.
                run_once(dialog, expected, args.out, "sondar-again.png")
                dialog.key("alt+F4")
                check(dialog.wait_exit() == 0, "closing the dialog ends sondar with 0", dialog.output())
            else:
                # Closed during its download; the cookie the server set in
                # the first download goes with the second.
                close_during_download(dialog, web)
                requests = [headers for path, headers in web.requests if path == url.path]
                check(len(requests) == 2 and "sondar_session=1" in requests[-1].get("Cookie", ""),
                      "the second download sends the session cookie", requests[-1:])
                failed_probe_write(xvfb, env, tmp, args.sondar, args.out)
        finally:
            dialog.stop()
    except AssertionError as e:
        check(False, str(e))
    finally:
        if xvfb:
            xvfb.stop()
        if web:
            web.stop()
        if daemon:
            daemon.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()


def no_display(exe):
    """Without a display the program says so and fails."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    check(result.returncode != 0 and "cannot open a display" in result.stderr,
          "without a display sondar prints a clear error and fails", (result.returncode, result.stderr))


def main():
    args = parse_dialog_arguments(__doc__, "sondar")
    os.makedirs(args.out, exist_ok=True)
    if missing_x_tools():
        print(f"SKIP: not found: {' '.join(missing_x_tools())}")
        return SKIP
    if args.inside:
        if not args.testbed:
            loopback_network(args.server)
        return inside(args)
    if args.testbed:
        return in_testbed(args.testbed, "gtk", args.daemon, args.speed_url, SPEED_FILE_SIZE, HERE, sys.argv[1:])
    no_display(args.sondar)
    status = in_loopback_namespace(HERE, sys.argv[1:], [args.server, urllib.parse.urlsplit(args.speed_url).hostname])
    return status if status else summary()


if __name__ == "__main__":
    sys.exit(main())
