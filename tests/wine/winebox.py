"""A throw-away Wine installation for running the Windows programs in tests.

WineBox gives each user a fresh WINEPREFIX in a temporary directory, its own
Xvfb display (when asked for), Wine's own fonts (Debian's Wine does not load
them from /usr/share/wine, so Tahoma would be missing), and the settings an
unattended run needs: no Mono or Gecko installer dialogs, no menu builder, no
debug output. close() ends every process it started: the Wine processes of
its prefix (wineserver -k) and the Xvfb server, by PID.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb import Xvfb, XvfbError  # noqa: E402

WINE_FONTS = "/usr/share/wine/fonts"

# Visual styles on (Wine's own "Light" theme) as on a Windows desktop, or off;
# and Wine draws the window frames itself, since no window manager runs on Xvfb.
SETTINGS_REG = r"""REGEDIT4

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\ThemeManager]
"ThemeActive"="{theme_active}"
"DllName"="C:\\windows\\resources\\themes\\light\\light.msstyles"
"ColorName"="Blue"
"SizeName"="NormalSize"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"
"""


class WineError(RuntimeError):
    pass


def missing_tools(display):
    """The programs a WineBox needs that this machine lacks."""
    tools = ["wine", "wineserver", "wineboot"] + (["Xvfb", "xdotool", "import"] if display else [])
    return [tool for tool in tools if not shutil.which(tool)]


def windows_path(path):
    """The path as Wine's Z: drive shows a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineBox:
    def __init__(self, display=True, themed=True, log=print):
        self.display = display
        self.themed = themed
        self.log = log
        self.tmp = None
        self.xvfb = None
        self.display_name = None
        self.env = None

    def __enter__(self):
        try:
            self._set_up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _set_up(self):
        missing = missing_tools(self.display)
        if missing:
            raise WineError(f"not found: {' '.join(missing)} (scripts/setup installs them)")
        self.tmp = tempfile.mkdtemp(prefix="sondar-wine-")
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "DISPLAY", "XDG_"))}
        env.update(
            WINEPREFIX=os.path.join(self.tmp, "prefix"),
            WINEARCH="win64",
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
            HOME=home,  # keeps Wine's caches and links out of the real home
        )
        self.env = env
        if self.display:
            self._start_xvfb()
        started = time.monotonic()
        self.run(["wineboot", "--init"], timeout=240, check=True)
        fonts = os.path.join(env["WINEPREFIX"], "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        for name in os.listdir(WINE_FONTS):
            shutil.copy(os.path.join(WINE_FONTS, name), fonts)
        reg = os.path.join(self.tmp, "settings.reg")
        with open(reg, "w") as f:
            f.write(SETTINGS_REG.format(theme_active=1 if self.themed else 0))
        self.run(["wine", "regedit", "/S", windows_path(reg)], timeout=120, check=True)
        self.log(f"wine prefix ready in {time.monotonic() - started:.1f} s: {env['WINEPREFIX']}"
                 + (f", display {self.display_name}" if self.display else ""))

    def _start_xvfb(self):
        try:
            self.xvfb = Xvfb(self.tmp)
        except XvfbError as e:
            raise WineError(str(e))
        self.display_name = self.xvfb.display
        self.env["DISPLAY"] = self.display_name

    def run(self, args, timeout, check=False, input=None):
        """Runs a command (wine ... or a Wine tool) to its end; answers the CompletedProcess."""
        result = subprocess.run(args, env=self.env, cwd=self.tmp, input=input, capture_output=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise WineError(f"{' '.join(args)} failed with {result.returncode}: "
                            + result.stderr.decode(errors="replace"))
        return result

    def start(self, args, stdout=None):
        """Starts a command in the background; close() ends it."""
        return subprocess.Popen(args, env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                stdout=stdout or subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def capture_urls(self, log_path):
        """Web pages opened with the shell's "open" are appended to log_path,
        one address a line, instead of going to a browser."""
        command = r"C:\windows\system32\cmd.exe /c echo %1>>" + windows_path(log_path)
        reg = self.path("urls.reg")
        with open(reg, "w") as f:
            f.write("REGEDIT4\n\n[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n@=\""
                    + command.replace("\\", "\\\\") + "\"\n")
        self.run(["wine", "regedit", "/S", windows_path(reg)], timeout=120, check=True)

    def path(self, name):
        """A path inside this box's temporary directory."""
        return os.path.join(self.tmp, name)

    def screenshot(self, path, rect=None):
        """Saves the display, or the rect (left, top, width, height) of it, as a PNG."""
        self.xvfb.screenshot(path, rect)

    def xdotool(self, *args):
        return self.xvfb.xdotool(*args)

    def visible_windows(self, name_pattern):
        """The shown X windows whose name matches, without waiting; [] when none."""
        return self.xvfb.visible_windows(name_pattern)

    def close(self):
        if self.env and self.tmp and os.path.isdir(os.path.join(self.tmp, "prefix")):
            try:
                subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, capture_output=True)
                subprocess.run(["wineserver", "-w"], env=self.env, timeout=30, capture_output=True)
            except (subprocess.TimeoutExpired, OSError):
                pass
        if self.xvfb:
            self.xvfb.stop()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
