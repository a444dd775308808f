"""An Xvfb display of its own for a dialog test, with the X tools the tests
use on it (xdotool for clicks and keys, ImageMagick's import for screenshots).
The server picks a free display number itself (-displayfd) and is stopped by
its PID."""

import os
import shutil
import subprocess
import time

from servers import terminate


def missing_x_tools():
    return [tool for tool in ("Xvfb", "xdotool", "import") if not shutil.which(tool)]


class XvfbError(RuntimeError):
    pass


class Xvfb:
    def __init__(self, log_dir, size="1024x768x24"):
        self.log_path = os.path.join(log_dir, "xvfb.log")
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.log_path, "w"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.stop()
            raise XvfbError("Xvfb did not start: " + open(self.log_path).read())
        self.display = ":" + number.strip().decode()
        self.env = dict(os.environ, DISPLAY=self.display)

    def screenshot(self, path, rect=None):
        """Saves the display, or the rect (left, top, width, height) of it, as a PNG."""
        crop = ["-crop", "{2}x{3}+{0}+{1}".format(*rect)] if rect else []
        subprocess.run(["import", "-display", self.display, "-window", "root", *crop, path],
                       env=self.env, check=True, timeout=60, capture_output=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30,
                              capture_output=True, text=True).stdout

    def visible_windows(self, name_pattern):
        """The shown X windows whose name matches, without waiting; [] when none."""
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern], env=self.env,
                                timeout=30, capture_output=True, text=True)
        return result.stdout.split()

    def stop(self):
        terminate(self.proc)
