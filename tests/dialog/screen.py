"""A private X display for tests that drive windows by real input, and the
Waver settings dialog as it appears on one.

The display is an Xvfb of the caller's own (with the Openbox window manager
where asked), so that no other test's windows, pointer moves or key presses
reach the windows driven on it.
"""
import os
import subprocess
import tempfile
import time

TITLE = "\u6446\u52a8\u8bbe\u7f6e"  # the dialog's caption

# The dialog template, in dialog units: its size and the controls the cases
# use (left, top, width, height).
DIALOG_UNITS = (205, 160)
GRID = (5, 60, 94, 94)
OK = (140, 6, 50, 14)
CANCEL = (140, 24, 50, 14)
DEFAULTS = (140, 42, 50, 14)

WAIT = 20  # seconds a step may take at most (a first Wine start included)

# Openbox as most desktops behave where it matters here: Alt+drag moves a
# window, so Alt+click never reaches it.  Plain clicks are not bound, so the
# window manager does not hold them up on their way to the dialog.
OPENBOX_CONFIG = """<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard/>
  <mouse>
    <dragThreshold>1</dragThreshold>
    <context name="Frame">
      <mousebind button="A-Left" action="Press"><action name="Focus"/></mousebind>
      <mousebind button="A-Left" action="Drag"><action name="Move"/></mousebind>
    </context>
  </mouse>
</openbox_config>
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Display:
    """An Xvfb display of this script's own, optionally with Openbox on it;
    both are stopped by their process ids."""

    def __init__(self, window_manager=False):
        self.processes = []
        # Xvfb picks the display number itself (-displayfd), taking its
        # lock file exclusively: two suites that start displays at once
        # (on a machine that runs several) can never both take one number,
        # as a look at the lock files first, then a start, could.  It takes
        # a number only where it could listen on all its sockets, the
        # abstract one included, which the machine's roots (scripts/debian13)
        # share while each has its own /tmp and lock files.
        readable, writable = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writable), "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp"], pass_fds=(writable,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(writable)
        number = b""
        with os.fdopen(readable, "rb") as reply:
            deadline = time.time() + WAIT
            while not number.endswith(b"\n") and time.time() < deadline:
                chunk = reply.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            xvfb.kill()
            xvfb.wait()
            raise Failure("no display could be started")
        self.processes.append(xvfb)
        self.name = ":" + number.strip().decode()
        if window_manager:
            # The display is stopped again when its window manager does not
            # come up: nothing of a failed start is left running.
            try:
                self.config = tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False)
                self.config.write(OPENBOX_CONFIG)
                self.config.close()
                self.processes.append(subprocess.Popen(
                    ["openbox", "--config-file", self.config.name], env=self.env(),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.wait_for_window_manager()
            except BaseException:
                self.stop()
                raise

    def env(self, **extra):
        e = dict(os.environ, DISPLAY=self.name)
        e.update(extra)
        return e

    def wait_for_window_manager(self):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                                 capture_output=True, text=True).stdout
            if "window id" in out:
                return
            time.sleep(0.05)
        raise Failure("the window manager did not come up")

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)

    def stop(self):
        if hasattr(self, "config"):
            os.unlink(self.config.name)
        for p in reversed(self.processes):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Dialog:
    """The settings dialog on the screen: its client area's origin and the
    pixels of its controls, computed from the template and the dialog's
    base units, which its client size gives away (the font decides them)."""

    def __init__(self, display):
        self.display = display
        try:
            out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE],
                                 env=display.env(), capture_output=True, text=True,
                                 timeout=WAIT).stdout.split()
        except subprocess.TimeoutExpired:
            raise Failure("the settings dialog did not come up")
        check(out, "the settings dialog did not come up")
        self.window = out[0]
        # xwininfo gives the client area's true place, also under a window
        # manager's frame.
        info = subprocess.run(["xwininfo", "-id", self.window], env=display.env(),
                              capture_output=True, text=True, timeout=WAIT).stdout
        field = {}
        for line in info.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                field[key] = value.strip()
        self.x = int(field["Absolute upper-left X"])
        self.y = int(field["Absolute upper-left Y"])
        width, height = int(field["Width"]), int(field["Height"])
        self.base_x = round(4 * width / DIALOG_UNITS[0])
        self.base_y = round(8 * height / DIALOG_UNITS[1])
        left, top, w, h = self.pixels(GRID)
        self.grid = (left, top)
        self.grid_w, self.grid_h = w, h

    def pixels(self, rect):
        """A template rectangle in client pixels, as the dialog manager maps it."""
        def scale(v, base, units):
            return (2 * v * base + units) // (2 * units)  # v * base / units, rounded
        x, y, w, h = rect
        return (scale(x, self.base_x, 4), scale(y, self.base_y, 8),
                scale(w, self.base_x, 4), scale(h, self.base_y, 8))

    # The editor's conversions (grid pixels to curve units truncate).
    def row_of_time(self, t):
        return -(-t * self.grid_h // 128)  # the first row whose time is t

    def column_of_units(self, u):
        return -(-(u + 64) * self.grid_w // 128)

    def units_of_column(self, x):
        return x * 128 // self.grid_w - 64

    def grid_point(self, x, y):
        return self.x + self.grid[0] + x, self.y + self.grid[1] + y

    def centre(self, rect):
        left, top, w, h = self.pixels(rect)
        return self.x + left + w // 2, self.y + top + h // 2

    def accept(self):
        """OK, clicked: a click reaches the dialog whether or not the system
        has given it the keyboard yet (Enter would need that)."""
        self.display.xdotool("mousemove", *self.centre(OK), "click", "1")

    def gone(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE],
                             env=self.display.env(), capture_output=True, text=True).stdout
        return not out.split()
