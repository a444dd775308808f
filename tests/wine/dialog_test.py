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

import argparse
import ipaddress
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemons import MirrorDaemon, SpeedTestServer, wait_until  # noqa: E402
from winebox import WineBox, WineError, missing_tools, windows_path  # noqa: E402
from checks import check, summary  # noqa: E402

SKIP = 77
HERE = os.path.abspath(__file__)
SPEED_FILE_SIZE = 6 * 1024 * 1024 + 1234  # many 32 KiB blocks and a remainder
ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
USER_AGENT = "Mozilla/3.0 (compatible; Indy Library)"
WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x40000, 0x20000, 0x10000
WS_SYSMENU, WS_CAPTION = 0x80000, 0xC00000
BLUE, RED, BLACK = "#0000ff", "#ff0000", "#000000"

# The outcome a run must show, by the probe's exit code.
OUTCOMES = {
    11: {"Label_udp": ("UDP: ALG není aktivní, blahopřejeme", BLUE),
         "Label_tcp": ("TCP: ALG není aktivní, blahopřejeme", BLUE),
         "Image_ok": True, "Image_ko": False, "Button_web": False},
    22: {"Label_udp": ("UDP: ALG je aktivní, pokuste se ho vypnout", RED),
         "Label_tcp": ("TCP: ALG je aktivní, pokuste se ho vypnout", RED),
         "Image_ok": False, "Image_ko": True, "Button_web": True},
}





class Dialog:
    """The running Sondar.exe, seen through its state file."""

    def __init__(self, box, exe, state_name="state.json"):
        self.box = box
        self.state_path = box.path(state_name)
        self.log = open(box.path(state_name + ".log"), "wb")
        self.proc = box.start(["wine", windows_path(exe), "--state-file", windows_path(self.state_path)],
                              stdout=self.log)

    def state(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def control(self, state, name):
        return next(c for c in state["controls"] if c["name"] == name)

    def wait(self, predicate, timeout, what):
        def ready():
            s = self.state()
            return s if s and predicate(s) else None
        state = wait_until(ready, timeout, step=0.05)
        if not state:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}; last state: {self.state()}")
        return state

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
    window = state["window"]
    check(state["title"] == "Brenvik Sondar", "application title 'Brenvik Sondar'", state["title"])
    check(window["caption"] == "Sondar" and window["visible"], "a visible dialog captioned 'Sondar'")
    check(window["client"] == [403, 301], f"client area 403 x 301 ({window['client']})")
    style = window["style"]
    check(style & WS_CAPTION == WS_CAPTION and style & WS_SYSMENU, "title bar with the system menu")
    check(not style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
          "fixed border, no minimise or maximise button", hex(style))
    check(window["font"] == "Tahoma" and window["font_height"] == -11, "font Tahoma 8 (height -11)")
    check(window["themed"], "visual styles are on (labels drawn transparently)")
    check(state["tab_order"] == ["Button1", "Button_web", "ProgressBar1"], f"tab order {state['tab_order']}")
    c = {control["name"]: control for control in state["controls"]}
    for name, text in [("Label1", ""), ("Label_udp", "UDP: nezjištěno"), ("Label_tcp", "TCP: nezjištěno"),
                       ("Label2", "IP: nezjištěno"), ("Label_rychlost", "Rychlost: nezjištěno"),
                       ("Label3", "Program je freeware, k detekci využívá skript  Dovrik"),
                       ("Label4", "Testování je prováděno na potu 5060 vůči serveru VoIP providera Brenvik")]:
        check(c[name]["text"] == text and c[name]["visible"], f"{name} reads {text!r}", c[name]["text"])
    check(c["Label3"]["color"] == BLUE and c["Label4"]["color"] == BLUE, "the link labels are blue")
    check(c["Label3"]["hand_cursor"] and c["Label4"]["hand_cursor"], "the link labels show a hand")
    check(c["Button1"]["text"] == "Testování" and c["Button1"]["enabled"] and c["Button1"]["visible"],
          "Button1 'Testování' is enabled")
    check(c["Button1"]["rect"] == [8, 86, 90, 25], f"Button1 at 8,86, 90 x 25 ({c['Button1']['rect']})")
    check(c["Button_web"]["rect"] == [104, 86, 237, 25], "Button_web at 104,86, 237 x 25")
    check(c["ProgressBar1"]["rect"] == [8, 156, 387, 16], "ProgressBar1 at 8,156, 387 x 16")
    hidden = [n for n in ("Image1", "Image_ok", "Image_ko", "Button_web", "ProgressBar1") if c[n]["visible"]]
    check(not hidden, "no face, help button, progress bar or busy animation is shown", hidden)
    check(c["Image2"]["visible"] and c["Image2"]["picture"] == [400, 300], "the 400 x 300 background is shown")
    check(c["Image1"]["picture"] == [360, 288] and c["Image1"]["frames"] == 12,
          "the busy animation is a 360 x 288 GIF of 12 frames")
    check(c["Image_ok"]["picture"] == [25, 25] and c["Image_ko"]["picture"] == [25, 25], "the faces are 25 x 25")


def run_once(dialog, expected, out_dir, shot_name, during_download=None):
    """Clicks Button1 and follows the run to its end; answers the final state.
    during_download is called once while the file comes in."""
    dialog.click("Button1")
    frames, running_shot, bar_seen, running = set(), False, False, False
    timeline = []  # what the state file showed, for the report of a failure
    started = time.monotonic()
    deadline = started + 120
    state = None
    while time.monotonic() < deadline:
        state = dialog.state()
        if state:
            c = {control["name"]: control for control in state["controls"]}
            seen = (c["Label1"]["text"], c["Image1"]["visible"], c["Image1"]["frame"], c["ProgressBar1"]["visible"],
                    c["ProgressBar1"]["position"])
            if not timeline or timeline[-1][1] != seen:
                timeline.append((round(time.monotonic() - started, 2), seen))
            if c["ProgressBar1"]["visible"] and 0 < c["ProgressBar1"]["position"] < SPEED_FILE_SIZE:
                bar_seen = True
                if not running_shot:  # mid-download: animation, status and bar
                    dialog.screenshot(out_dir, "sondar-running.png")
                    running_shot = True
                    if during_download:
                        during_download()
            if c["Image1"]["visible"] and c["Image1"]["animate"]:
                frames.add(c["Image1"]["frame"])
            if not c["Button1"]["enabled"]:
                running = True  # the state file shows the run under way
            elif running and c["Label1"]["text"] == "Testování dokončeno":
                break
        time.sleep(0.03)
    else:
        raise AssertionError(f"the run did not end within 120 s; last state: {state}")
    dialog.screenshot(out_dir, shot_name)
    c = {control["name"]: control for control in state["controls"]}
    check(len(frames) > 1, f"the busy animation moved during the run (frames {sorted(frames)})",
          "\n".join(map(str, timeline)))
    check(bar_seen, "the progress bar showed the download under way")
    check(c["Button1"]["text"] == "Testovat znovu", f"the button now reads 'Testovat znovu' ({c['Button1']['text']})")
    check(c["Button1"]["enabled"], "the button is enabled again")
    for name, value in OUTCOMES[expected].items():
        if isinstance(value, tuple):
            check((c[name]["text"], c[name]["color"]) == value, f"{name} reads {value[0]!r} in {value[1]}",
                  (c[name]["text"], c[name]["color"]))
        else:
            check(c[name]["visible"] == value, f"{name} is {'shown' if value else 'hidden'}")
    check(re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", c["Label2"]["text"]) is not None,
          f"Label2 shows the local address ({c['Label2']['text']!r})")
    check(re.fullmatch(r"\d+ (kb|Mb)/s", c["Label_rychlost"]["text"]) is not None,
          f"Label_rychlost shows a rate ({c['Label_rychlost']['text']!r})")
    check(not c["ProgressBar1"]["visible"] and c["ProgressBar1"]["max"] == SPEED_FILE_SIZE
          and c["ProgressBar1"]["position"] == SPEED_FILE_SIZE,
          "the progress bar went to the file's length and is hidden again",
          (c["ProgressBar1"]["max"], c["ProgressBar1"]["position"]))
    check(not c["Image1"]["visible"] and not c["Image1"]["animate"] and c["Image2"]["visible"],
          "the animation stopped and the background is back")
    check(state["boxes"] == "", f"no message box appeared ({state['boxes']!r})")
    return state


def opened_pages(box):
    try:
        with open(box.path("opened.txt"), encoding="utf-8", errors="replace") as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


def check_opens(dialog, control, url, when):
    """A click on control opens url through the shell."""
    before = len(opened_pages(dialog.box))
    dialog.click(control)
    opened = wait_until(lambda: opened_pages(dialog.box)[before:], 30)
    check(opened == [url], f"a click on {control} {when} opens {url}", opened)


def wait_exit(dialog, timeout=60):
    try:
        return dialog.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def close_during_download(dialog, web):
    """A second run, closed with Alt+F4 while the file comes in: the dialog
    stays until the download is over, then the program ends."""
    dialog.click("Button1")
    dialog.wait(lambda s: not next(c for c in s["controls"] if c["name"] == "Button1")["enabled"], 60,
                "the second run to start")
    dialog.wait(lambda s: next(c for c in s["controls"] if c["name"] == "ProgressBar1")["visible"], 60,
                "the second download to start")
    completed = web.completed
    dialog.box.xdotool("key", "alt+F4")
    state = dialog.wait(lambda s: s["terminated"], 30, "the dialog to take the close")
    check(state["window"]["visible"] and web.completed == completed,
          "closed during the download, the dialog stays on the screen while the download goes on")
    check(wait_exit(dialog, 120) == 0, "Sondar.exe ends with 0 once the run is over")
    check(web.completed == completed + 1, "the download was received whole before the program ended")


def failed_probe_write(box, exe, out_dir):
    """A probe file that cannot be written (a folder of that name stands in
    the temporary directory): the standard error box, captioned with the
    title, and the dialog stays in its running state."""
    temp = box.run(["wine", "cmd", "/c", "echo %TEMP%"], timeout=60, check=True).stdout.decode().strip()
    drive, rest = temp.split(":", 1)
    assert drive.upper() == "C", temp
    blocker = os.path.join(box.path("prefix/drive_c"), *rest.strip("\\").split("\\"), "kelvaro.exe")
    os.makedirs(blocker)
    dialog = Dialog(box, exe, "state-error.json")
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
        check(wait_exit(dialog) == 0, "and closing it ends Sondar.exe with 0")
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
            relay = "127.0.0.3" if args.server != "127.0.0.3" else "127.0.0.4"
            daemon = MirrorDaemon(args.daemon, address=relay, port=0)
            relay_sip(args.server, relay, daemon.port)
            web = SpeedTestServer(url.hostname, url.port or 80, url.path, SPEED_FILE_SIZE)
        with WineBox(display=True) as box:
            box.capture_urls(box.path("opened.txt"))
            dialog = Dialog(box, args.sondar)
            try:
                state = dialog.wait(lambda s: s["window"]["visible"], 120, "the dialog")
                time.sleep(1)  # let the first paint settle for the screenshot
                dialog.screenshot(args.out, "sondar-start.png")
                check_start(state)
                check_opens(dialog, "Label4", args.maker_home_url, "at rest")

                run_once(dialog, expected, args.out, "sondar-done.png",
                         lambda: check_opens(dialog, "Label3", args.probe_home_url, "during the download"))
                if args.testbed:
                    check_opens(dialog, "Button_web", args.help_page_url, "after the run")
                temp_probes = [os.path.join(d, f) for d, _, files in os.walk(box.path("prefix/drive_c/users"))
                               for f in files if f.lower() == "kelvaro.exe"]
                check(not temp_probes, "the probe file is gone from the temporary directory", temp_probes)
                if daemon:
                    check(len(daemon.lines) == 2, f"the daemon saw one UDP and one TCP probe ({daemon.lines})")
                if web:
                    requests = [headers for path, headers in web.requests if path == url.path]
                    check(len(requests) == 1, f"one download ({len(web.requests)} requests)")
                    if requests:
                        check(requests[0].get("Accept") == ACCEPT, "the download sends the Accept header",
                              requests[0].get("Accept"))
                        check(requests[0].get("User-Agent") == USER_AGENT, "the download sends the User-Agent",
                              requests[0].get("User-Agent"))

                # "Testovat znovu" runs the whole test again.
                if args.testbed:
                    run_once(dialog, expected, args.out, "sondar-again.png")
                    # Alt+F4 closes the dialog at rest, which ends the program.
                    box.xdotool("key", "alt+F4")
                    check(wait_exit(dialog) == 0, "closing the dialog ends Sondar.exe with 0")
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


def loopback_network(server):
    """Inside a fresh network namespace: loopback up, and the route to the
    server given another loopback address as its source."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    route = subprocess.run(["ip", "route", "get", server], check=True, capture_output=True, text=True).stdout
    source = re.search(r"\bsrc (\S+)", route)
    if source and source.group(1) == server:
        other = "127.0.0.2" if server != "127.0.0.2" else "127.0.0.5"
        subprocess.run(["ip", "route", "replace", "local", server, "dev", "lo", "table", "local", "proto", "kernel",
                        "scope", "host", "src", other], check=True)


def relay_sip(server, relay, port):
    """Sends UDP and TCP for server:5060 on to the daemon at relay:port."""
    rules = f"""table ip sondar_wine {{
  chain output {{
    type nat hook output priority -100; policy accept;
    ip daddr {server} udp dport 5060 dnat to {relay}:{port}
    ip daddr {server} tcp dport 5060 dnat to {relay}:{port}
  }}
}}
"""
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)


def outer_loopback(args):
    for address in (args.server, urllib.parse.urlsplit(args.speed_url).hostname):
        try:
            if not ipaddress.ip_address(address).is_loopback:
                raise ValueError
        except ValueError:
            print(f"SKIP: {address} is not a loopback address; this test runs Sondar.exe only against local servers")
            return SKIP
    if not shutil.which("nft"):
        print("SKIP: nft (nftables) not found")
        return SKIP
    prefix = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        print("SKIP: cannot create a network namespace (needs root or user namespaces)")
        return SKIP
    return subprocess.run(prefix + ["--", sys.executable, HERE, "--inside"] + sys.argv[1:]).returncode


def outer_testbed(args):
    if os.geteuid() != 0:
        print("SKIP: the test bed needs root")
        return SKIP
    env = dict(os.environ, TESTBED_ID="winealg")
    up = subprocess.run([args.testbed, "up", "--alg", "on", "--daemon", args.daemon], env=env,
                        capture_output=True, text=True)
    if up.returncode != 0:
        subprocess.run([args.testbed, "down"], env=env, capture_output=True)
        print("SKIP: the test bed with the kernel's SIP ALG is not available here:\n" + up.stderr.strip())
        return SKIP
    web = None
    try:
        url = urllib.parse.urlsplit(args.speed_url)
        web = subprocess.Popen([args.testbed, "exec", "server", sys.executable,
                                os.path.join(os.path.dirname(HERE), "daemons.py"), "serve", url.hostname,
                                str(url.port or 80), url.path, str(SPEED_FILE_SIZE)],
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        if web.stdout.readline().strip() != "serving":
            print("FAILED the speed-test server did not start in the test bed")
            return 1
        return subprocess.run([args.testbed, "exec", "client", sys.executable, HERE, "--inside"] + sys.argv[1:],
                              env=env).returncode
    finally:
        if web and web.poll() is None:
            web.terminate()
            try:
                web.wait(timeout=10)
            except subprocess.TimeoutExpired:
                web.kill()
                web.wait()
        subprocess.run([args.testbed, "down"], env=env, capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sondar", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--server", required=True, help="the DetectorServerAddress Sondar.exe was built with")
    parser.add_argument("--speed-url", required=True, help="the SpeedTestUrl Sondar.exe was built with")
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    parser.add_argument("--probe-home-url", required=True, help="the ProbeHomeUrl it was built with")
    parser.add_argument("--maker-home-url", required=True, help="the MakerHomeUrl it was built with")
    parser.add_argument("--help-page-url", required=True, help="the HelpPageUrl it was built with")
    parser.add_argument("--testbed", help="scripts/testbed: run in its client with the kernel's SIP ALG")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if missing_tools(display=True):
        print(f"SKIP: not found: {' '.join(missing_tools(display=True))}")
        return SKIP
    if args.inside:
        if not args.testbed:
            loopback_network(args.server)
        return inside(args)
    return outer_testbed(args) if args.testbed else outer_loopback(args)


if __name__ == "__main__":
    sys.exit(main())
