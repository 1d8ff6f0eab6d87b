#!/usr/bin/env python3
"""The settings dialog under real mouse and keyboard input, as a user works it.

Each case runs the user's command, `waver apply IN OUT --dialog ...`, on a
display of its own (an Xvfb this script starts, with the Openbox window
manager where a case needs one), finds the dialog, drives it with xdotool and
checks how the run ends; where the dialog is accepted, the output image is
compared, pixel for pixel, with the same run given the recorded points with
--points alone.  Other test programs open windows on the shared display
meanwhile, so a private display keeps their focus and ours apart.

    real_input.py --repo ROOT --build BUILD [CASE ...]
"""
import argparse
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from screen import CANCEL, DEFAULTS, WAIT, Dialog, Display, Failure, check

STOPPED = "stopped at the user's request (Ctrl-C)"


class Workspace:
    def __init__(self, repo, build, display):
        self.repo, self.build, self.display = repo, build, display
        self.folder = tempfile.mkdtemp(prefix="waver-real-input-")
        self.input = os.path.join(repo, "samples", "stripes.png")
        self.groups = []  # process groups of the runs started, ended at the case's end

    def path(self, name):
        return os.path.join(self.folder, name)

    def env(self):
        # The build under test, and a settings file of this case's own.
        return self.display.env(WAVER_BUILD=self.build,
                                WAVER_SETTINGS_FILE=self.path("settings.bin"))

    def command(self, *args):
        return [os.path.join(self.repo, "waver"), "apply", self.input, *args, "--quiet"]

    def start(self, *args):
        process = subprocess.Popen(self.command(*args), env=self.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.groups.append(process.pid)
        return process

    def finish(self, process):
        try:
            out, err = process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            seen = self.screen_state()
            os.killpg(process.pid, signal.SIGKILL)  # Wine's process holds the pipes too
            process.communicate()
            raise Failure("the run did not end after the dialog; " + seen)
        return process.returncode, out, err

    def screen_state(self):
        """What the display shows, for a failure's report: the window with
        the keyboard focus and the visible windows' names."""
        def names(*args):
            out = subprocess.run(["xdotool", *args], env=self.display.env(),
                                 capture_output=True, text=True, timeout=WAIT).stdout.split()
            return [subprocess.run(["xdotool", "getwindowname", w], env=self.display.env(),
                                   capture_output=True, text=True).stdout.strip() for w in out]
        return (f"focus on {names('getwindowfocus')}, visible windows "
                f"{names('search', '--onlyvisible', '--name', '.')}")

    def reference(self, points, edge, output):
        run = subprocess.run(self.command(output, "--points", points, "--edge", edge),
                             env=self.env(), capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, f"the run with --points failed: {run.stderr}")

    def remove(self):
        # A run that a failed check left with its dialog up, and its Wine
        # process, go with their group.
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)


def recorded(path):
    """The points and edge mode a --record file holds, as --points gives them."""
    with open(path, encoding="utf-8") as f:
        items = json.load(f)["items"]
    points = items["WvrP"]
    text = " ".join(f"{v:g},{t:g}" for v, t in points)
    return points, text, "wrap" if items["UndA"] == "WrpA" else "repeat"


def png_pixels(path):
    """Width, height, channels and the decoded 8-bit pixels of a PNG file."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and interlace == 0, f"{path}: only 8-bit, non-interlaced images are read")
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, b"".join(rows)


def same_pixels(ws, output, record):
    """The accepted run's image against the run with the recorded points alone."""
    _, text, edge = recorded(record)
    ws.reference(text, edge, ws.path("reference.png"))
    got, want = png_pixels(output), png_pixels(ws.path("reference.png"))
    check(got[:3] == want[:3], f"image size {got[:3]}, the run with --points gives {want[:3]}")
    check(got[3] == want[3], "the pixels differ from the run with --points " + text)


def drag(ws, dialog, start, dx, dy=0, steps=5):
    """A press at start (screen pixels), moves in steps, and the release."""
    x, y = start
    ws.display.xdotool("mousemove", x, y, "mousedown", "1")
    for k in range(1, steps + 1):
        ws.display.xdotool("mousemove", x + dx * k // steps, y + dy * k // steps)
    ws.display.xdotool("mouseup", "1")


def case_drag_between_close_neighbours(ws):
    """A point whose neighbours lie two rows away either side: their drag
    limits cross.  Dragged sideways it keeps its time, and OK filters."""
    process = ws.start(ws.path("out.png"), "--dialog", "--points", "0,1 10,50 -10,52 10,54 0,128",
                       "--record", ws.path("rec.json"))
    dialog = Dialog(ws.display)
    # Time 55 is within reach of the middle point (52) and not of the one at 50.
    x, y = dialog.column_of_units(-10), dialog.row_of_time(55)
    drag(ws, dialog, dialog.grid_point(x, y), 10)
    dialog.accept()
    code, _, err = ws.finish(process)
    check(code == 0, f"exit {code}: {err.strip()}")
    points, _, _ = recorded(ws.path("rec.json"))
    check([t for _, t in points] == [1, 50, 52, 54, 128], f"the times changed: {points}")
    check(points[2][0] == dialog.units_of_column(x + 10), f"the point did not follow: {points}")
    same_pixels(ws, ws.path("out.png"), ws.path("rec.json"))


def case_quick_second_press(ws):
    """A click on a point, then at once a press on it again and a drag: the
    second press comes as a double click and must still drag the point."""
    process = ws.start(ws.path("out.png"), "--dialog", "--points", "0,1 24,32 -24,96 0,128",
                       "--record", ws.path("rec.json"))
    dialog = Dialog(ws.display)
    x, y = dialog.column_of_units(24), dialog.row_of_time(32)
    sx, sy = dialog.grid_point(x, y)
    ws.display.xdotool("mousemove", sx, sy, "click", "1", "mousedown", "1",
                       "mousemove", sx + 15, sy, "mousemove", sx + 30, sy, "mouseup", "1")
    dialog.accept()
    code, _, err = ws.finish(process)
    check(code == 0, f"exit {code}: {err.strip()}")
    points, _, _ = recorded(ws.path("rec.json"))
    check(points[1] == [dialog.units_of_column(x + 30), 32], f"the point did not move: {points}")
    same_pixels(ws, ws.path("out.png"), ws.path("rec.json"))


def case_ctrl_c_closes_the_dialog(ws):
    """Ctrl-C in the terminal while the dialog is open: the dialog closes,
    the run ends with exit 3 and the message, and nothing is written."""
    output = ws.path("out.png")
    command = ws.command(output, "--dialog", "--points", "0,1 24,32 -24,96 0,128")
    pid, terminal = pty.fork()  # the child leads a session and a group of its own
    if pid == 0:
        os.execve(command[0], command, ws.env())
    ws.groups.append(pid)
    text = b""
    try:
        dialog = Dialog(ws.display)
        os.write(terminal, b"\x03")
        deadline, status = time.time() + WAIT, None
        while time.time() < deadline and status is None:
            if select.select([terminal], [], [], 0.1)[0]:
                try:
                    text += os.read(terminal, 4096)
                except OSError:
                    pass
            done, raw = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(raw)
        check(status is not None, "the run went on after Ctrl-C")
        check(status == 3, f"exit {status}: {text.decode(errors='replace').strip()}")
        check(STOPPED in text.decode(errors="replace"), f"no stop message: {text!r}")
        check(not os.path.exists(output), "an output was written")
        # The host closes its dialog as it ends, which can follow the
        # command's own exit by a moment.
        deadline = time.time() + 3
        while not dialog.gone() and time.time() < deadline:
            time.sleep(0.1)
        check(dialog.gone(), "the dialog is still up")
    finally:
        os.close(terminal)


def case_reset_under_a_window_manager(ws):
    """Under a window manager that takes Alt+click for itself (Openbox moves
    windows with it, so an Alt+click never reaches the dialog), Reset is
    reached by pressing Cancel first and holding Alt before the release.  OK
    then stores the opening settings."""
    opening = "0,1 25,50 0,128"
    process = ws.start(ws.path("out.png"), "--dialog", "--points", opening, "--edge", "repeat",
                       "--record", ws.path("rec.json"))
    dialog = Dialog(ws.display)
    d = ws.display
    d.xdotool("mousemove", *dialog.centre(DEFAULTS), "click", "1", "sleep", "0.2")
    # Press, Alt and release at a hand's pace: the dialog looks at Alt when
    # it takes the key's message, so Alt must still be down then.
    d.xdotool("mousemove", *dialog.centre(CANCEL), "mousedown", "1", "sleep", "0.2",
              "keydown", "alt", "sleep", "0.3", "mouseup", "1", "sleep", "0.2", "keyup", "alt")
    dialog.accept()
    code, _, err = ws.finish(process)
    check(code == 0, f"exit {code}: {err.strip()}")
    points, text, edge = recorded(ws.path("rec.json"))
    check((text, edge) == (opening, "repeat"), f"stored {text} {edge}, not the opening settings")
    same_pixels(ws, ws.path("out.png"), ws.path("rec.json"))


def case_point_on_grid_row_one_on_200_rows(ws):
    """A played-back curve with a point on grid row 1, accepted as it opens,
    on an area of 200 rows (128 to 255 rows rescale that point onto the
    first point's row): OK filters as the run with --points does."""
    points = "0,0 10,1 0,128"
    select = ["--select", "0,60,480,200"]
    process = ws.start(ws.path("out.png"), "--dialog", "--points", points, *select,
                       "--record", ws.path("rec.json"))
    Dialog(ws.display).accept()
    code, _, err = ws.finish(process)
    check(code == 0, f"exit {code}: {err.strip()}")
    _, text, edge = recorded(ws.path("rec.json"))
    check(text == points, f"stored {text}")
    run = subprocess.run(ws.command(ws.path("reference.png"), "--points", points, *select),
                         env=ws.env(), capture_output=True, text=True, timeout=60)
    check(run.returncode == 0, f"the run with --points failed: {run.stderr}")
    check(png_pixels(ws.path("out.png")) == png_pixels(ws.path("reference.png")),
          "the pixels differ from the run with --points")
    check(png_pixels(ws.path("out.png")) != png_pixels(ws.input), "nothing was filtered")


def case_dialog_once_for_a_batch(ws):
    """A batch with --dialog: the dialog comes up once, on the first file,
    and the settings it accepts filter every file (a second dialog would
    hold the run up until the case gives up)."""
    out = ws.path("out")
    os.makedirs(out)
    inputs = []
    for i in range(3):
        inputs.append(ws.path(f"in{i}.png"))
        shutil.copy(ws.input, inputs[-1])
    command = [os.path.join(ws.repo, "waver"), "apply", "--out-dir", out, "--dialog", "--points",
               "0,1 24,32 -24,96 0,128", "--record", ws.path("rec.json"), "--quiet", *inputs]
    process = subprocess.Popen(command, env=ws.env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    ws.groups.append(process.pid)
    dialog = Dialog(ws.display)
    # An edit, so that what is accepted differs from what was given.
    drag(ws, dialog, dialog.grid_point(dialog.column_of_units(24), dialog.row_of_time(32)), 12)
    dialog.accept()
    code, text, err = ws.finish(process)
    check(code == 0, f"exit {code}: {err.strip()}")
    check("3 of 3 files filtered, 0 failed" in text, f"the summary: {text!r}")
    points, _, _ = recorded(ws.path("rec.json"))
    check(points[1][0] != 24, f"the edit was not kept: {points}")
    for i in range(3):
        same_pixels(ws, os.path.join(out, f"in{i}.png"), ws.path("rec.json"))


CASES = [
    ("drag between close neighbours", case_drag_between_close_neighbours, False),
    ("quick second press", case_quick_second_press, False),
    ("Ctrl-C closes the dialog", case_ctrl_c_closes_the_dialog, False),
    ("Reset under a window manager", case_reset_under_a_window_manager, True),
    ("point on grid row 1 on 200 rows", case_point_on_grid_row_one_on_200_rows, False),
    ("dialog once for a batch", case_dialog_once_for_a_batch, False),
]


def run_case(run, window_manager, args):
    """Runs one case on a display of its own; None, or what went wrong.  A
    display or window manager that does not come up fails this case only."""
    display = ws = None
    try:
        display = Display(window_manager)
        ws = Workspace(os.path.abspath(args.repo), os.path.abspath(args.build), display)
        run(ws)
        return None
    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError) as e:
        return str(e) or type(e).__name__
    finally:
        if display:
            display.stop()
        if ws:
            ws.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("cases", nargs="*", help="names of the cases to run (default: all)")
    args = parser.parse_args()
    passed = failed = 0
    for name, run, window_manager in CASES:
        if args.cases and name not in args.cases:
            continue
        # A case that fails is run once more on a fresh display, and fails
        # only if it fails again: with other programs loading the machine, a
        # window system now and then loses an input event on its way (seen:
        # a press with Alt under the window manager, a click just after the
        # dialog came up), while the faults these cases guard fail every time.
        for attempt in (1, 2):
            error = run_case(run, window_manager, args)
            if error is None:
                break
            print(f"{'FAIL' if attempt == 2 else 'RETRY'} {name}: {error}")
            sys.stdout.flush()
        if error is None:
            passed += 1
            print(f"PASS {name}")
        else:
            failed += 1
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
