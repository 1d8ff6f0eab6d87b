#!/usr/bin/env python3
"""The GIMP 3 plug-in from GIMP's user interface, worked by real input on a
display of the test's own (Xvfb with Openbox).  GIMP 3 runs a Python batch
(gimp3_job.py) that shows each image in a window and calls plug-in-waver
interactively, as the menu entry does; the test works the dialogs:

  - The dialog is transient for GIMP's window and opens over its middle
    (gui_test.attached_dialog); a point dragged and OK filter the layer as
    `waver apply` does with the settings the dialog stored.
  - An edit made in GIMP's window while the dialog is open (Edit > Clear of
    a selected rectangle, then Select > None) is in what OK filters: the
    whole layer with the cleared rectangle.
  - RUN-WITH-LAST-VALS after the dialogs (what Repeat does) runs on the
    dialog's settings.

    gui3_test.py --repo ROOT --build BUILD
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dialog"))

from gimp_support import Failure, Gimp, check, first_difference, pixels, write_png
from gui_test import attached_dialog, gimp_window
import screen
from screen import WAIT, Display

POINTS = "0,1 30,40 -20,90 0,128"
WIDTH, HEIGHT = 320, 200
CLEARED = (40, 30, 100, 60)  # the rectangle cleared while the dialog is open
GIMP_WAIT = 180


def cleared_copy(source, path):
    """The source with the rectangle in the background colour (white), as
    Edit > Clear leaves a layer without alpha."""
    w, h, bands, data = pixels(source)
    data = bytearray(data)
    x0, y0, cw, ch = CLEARED
    for y in range(y0, y0 + ch):
        data[(y * w + x0) * bands:(y * w + x0 + cw) * bands] = b"\xff" * (cw * bands)
    raw = path + ".raw"
    with open(raw, "wb") as f:
        f.write(data)
    subprocess.run(["vips", "rawload", raw, path, str(w), str(h), str(bands)], check=True)
    os.remove(raw)


def work_dialogs(gimp, display, settings, stored, abort):
    """Runs on its own thread while GIMP's batch runs: the two dialogs.
    Failures are recorded for the test's own thread, and end GIMP."""
    try:
        dialog = attached_dialog(display)
        x, y = dialog.grid_point(dialog.column_of_units(30), dialog.row_of_time(40))
        display.xdotool("mousemove", x, y, "mousedown", "1", "mousemove", x + 6, y,
                        "mousemove", x + 12, y, "mouseup", "1")
        dialog.accept()
        dialog = attached_dialog(display)
        with open(settings, "rb") as f:
            stored.append(f.read())  # what the first dialog stored
        display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "Delete",
                        "key", "shift+ctrl+a")
        time.sleep(1)  # GIMP takes the keys in its own time; OK comes after them
        dialog.accept()
    except (Failure, screen.Failure) as e:
        stored.append(e)
        abort.set()


def run(gimp, display):
    source = gimp.path("in.png")
    write_png(source, WIDTH, HEIGHT, 3, seed=7)
    settings = gimp.env()["WAVER_SETTINGS_FILE"]
    first = subprocess.run([os.path.join(gimp.repo, "waver"), "apply", source,
                            gimp.path("first.png"), "--points", POINTS, "--quiet"],
                           env=gimp.env(), capture_output=True, text=True, timeout=120)
    check(first.returncode == 0, f"waver apply failed: {first.stderr}")
    with open(settings, "rb") as f:
        before = f.read()
    x, y, w, h = CLEARED
    commands = [{"name": "accepted", "load": source, "display": True, "mode": "INTERACTIVE",
                 "save": gimp.path("accepted.raw")},
                {"name": "edited", "load": source, "display": True, "mode": "INTERACTIVE",
                 "steps": [("select-rectangle", x, y, w, h)], "save": gimp.path("edited.raw")},
                {"name": "last values", "load": source, "mode": "WITH_LAST_VALS",
                 "save": gimp.path("last.raw")}]
    stored, abort = [], threading.Event()
    worker = threading.Thread(target=work_dialogs, args=(gimp, display, settings, stored, abort))
    worker.start()
    results, err = gimp.run_commands(commands, env=gimp.env(DISPLAY=display.name),
                                     gui=True, timeout=GIMP_WAIT, abort=abort)
    worker.join(WAIT)
    check(stored and not isinstance(stored[-1], Exception),
          f"the dialogs: {stored[-1] if stored else 'never worked'}\nGIMP said:\n{err}")
    for name in ("accepted", "edited", "last values"):
        check(results.get(name, {}).get("status") == "success",
              f"{name}: plug-in-waver did not succeed: {results.get(name)}\nGIMP said:\n{err}")
    check(stored[0] != before, "the dragged point did not reach the stored settings")
    # The references: the settings each run ended with.
    with open(gimp.path("ref-settings.bin"), "wb") as f:
        f.write(stored[0])
    gimp.reference(source, gimp.path("accepted-ref.png"))
    cleared = gimp.path("cleared.png")
    cleared_copy(source, cleared)
    shutil.copy(settings, gimp.path("ref-settings.bin"))
    gimp.reference(cleared, gimp.path("edited-ref.png"))
    gimp.reference(source, gimp.path("last-ref.png"))
    for saved, ref, what in (("accepted.raw", "accepted-ref.png", "the accepted dialog's layer"),
                             ("edited.raw", "edited-ref.png",
                              "the layer after an edit made during the dialog"),
                             ("last.raw", "last-ref.png", "RUN-WITH-LAST-VALS after the dialog")):
        diff = first_difference(gimp.layer_pixels(gimp.path(saved)), pixels(gimp.path(ref)))
        check(diff is None, f"{what} differs from waver apply with the stored settings: {diff}")
    check(first_difference(gimp.layer_pixels(gimp.path("edited.raw")),
                           gimp.layer_pixels(gimp.path("accepted.raw"))) is not None,
          "the edit made during the dialog is not in the layer")
    left = gimp.shared_files_left()
    check(not left, f"shared pixel files left behind: {left}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    display = Display(window_manager=True)
    gimp = None
    try:
        gimp = Gimp(args.repo, args.build, "3.0")
        run(gimp, display)
    except (Failure, screen.Failure) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        display.stop()
    gimp.remove()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
