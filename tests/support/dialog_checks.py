"""What the dialog tests check, the same for every dialog (Sondar.exe under
Wine, sondar on GTK 4 under Xvfb): each test drives its dialog through an
object with the methods of Dialog below, reading the state file the dialog
writes (--state-file)."""

import argparse
import json
import re
import subprocess
import time

from checks import check
from web_server import wait_until

SPEED_FILE_SIZE = 6 * 1024 * 1024 + 1234  # many 32 KiB blocks and a remainder
ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
USER_AGENT = "Mozilla/3.0 (compatible; Indy Library)"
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
    """A running dialog seen through its state file. A backend's test adds
    click(name), screenshot(out_dir, name), key(keys) and opened_pages()."""

    program = "the dialog"

    def __init__(self, proc, state_path):
        self.proc = proc
        self.state_path = state_path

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

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def check_controls_at_start(state):
    """What every dialog shows right after start, whatever draws it."""
    window = state["window"]
    check(state["title"] == "Brenvik Sondar", "application title 'Brenvik Sondar'", state["title"])
    check(window["caption"] == "Sondar" and window["visible"], "a visible dialog captioned 'Sondar'")
    check(window["client"] == [403, 301], f"client area 403 x 301 ({window['client']})")
    check(window["font"] == "Tahoma" and window["font_height"] == -11, "font Tahoma 8 (height -11)")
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


def check_opens(dialog, control, url, when):
    """A click on control opens url in the desktop's browser."""
    before = len(dialog.opened_pages())
    dialog.click(control)
    opened = wait_until(lambda: dialog.opened_pages()[before:], 30)
    check(opened == [url], f"a click on {control} {when} opens {url}", opened)


def close_during_download(dialog, web):
    """A second run, closed with Alt+F4 while the file comes in: the dialog
    stays until the download is over, then the program ends."""
    dialog.click("Button1")
    dialog.wait(lambda s: not next(c for c in s["controls"] if c["name"] == "Button1")["enabled"], 60,
                "the second run to start")
    dialog.wait(lambda s: next(c for c in s["controls"] if c["name"] == "ProgressBar1")["visible"], 60,
                "the second download to start")
    completed = web.completed
    dialog.key("alt+F4")
    state = dialog.wait(lambda s: s["terminated"], 30, "the dialog to take the close")
    check(state["window"]["visible"] and web.completed == completed,
          "closed during the download, the dialog stays on the screen while the download goes on")
    check(dialog.wait_exit(120) == 0, f"{dialog.program} ends with 0 once the run is over")
    # The server thread counts a body after its last write, which under load
    # can come after the program, having read that write, has ended; a
    # program that left early breaks the writes, and the count never comes.
    check(wait_until(lambda: web.completed == completed + 1, 30),
          "the download was received whole before the program ended", web.completed - completed)


def check_servers_saw_one_run(daemon, web, path):
    """After one whole run: the daemon saw one probe per transport and the web
    server one download, with the HTTP client's own headers."""
    if daemon:
        served = [line for line in daemon.lines if " mirrored " in line]
        check(len(served) == 2, f"the daemon saw one UDP and one TCP probe ({served})")
    if web:
        requests = [headers for p, headers in web.requests if p == path]
        check(len(requests) == 1, f"one download ({len(web.requests)} requests)")
        if requests:
            check(requests[0].get("Accept") == ACCEPT, "the download sends the Accept header",
                  requests[0].get("Accept"))
            check(requests[0].get("User-Agent") == USER_AGENT, "the download sends the User-Agent",
                  requests[0].get("User-Agent"))


def parse_dialog_arguments(doc, program):
    """The command line every dialog test takes; program names the build it runs."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sondar", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--server", required=True,
                        help=f"the DetectorServerAddress {program} was built with (with --testbed: the bed's, given)")
    parser.add_argument("--speed-url", required=True,
                        help=f"the SpeedTestUrl {program} was built with (with --testbed: the bed's, given)")
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    parser.add_argument("--probe-home-url", required=True, help="the ProbeHomeUrl it was built with")
    parser.add_argument("--maker-home-url", required=True, help="the MakerHomeUrl it was built with")
    parser.add_argument("--help-page-url", required=True, help="the HelpPageUrl it was built with")
    parser.add_argument("--testbed", help="scripts/testbed: run in its client with the kernel's SIP ALG")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def dialog_settings(args):
    """The dialog's command line beyond its state file: in the test bed, the
    bed's server instead of the built-in settings."""
    return ["--detector", args.server, "--speed-test-url", args.speed_url] if args.testbed else []


def start_and_first_run(dialog, args, expected, check_start, start_timeout, settle):
    """The dialog's start state and a link at rest, then one whole run with a
    link clicked during the download, and the help button after an ALG verdict."""
    state = dialog.wait(lambda s: s["window"]["visible"], start_timeout, "the dialog")
    time.sleep(settle)  # let the first paint settle for the screenshot
    dialog.screenshot(args.out, "sondar-start.png")
    check_start(state)
    check_opens(dialog, "Label4", args.maker_home_url, "at rest")
    run_once(dialog, expected, args.out, "sondar-done.png",
             lambda: check_opens(dialog, "Label3", args.probe_home_url, "during the download"))
    if args.testbed:
        check_opens(dialog, "Button_web", args.help_page_url, "after the run")
