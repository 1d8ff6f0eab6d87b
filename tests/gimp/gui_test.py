#!/usr/bin/env python3
"""The plug-in from GIMP's user interface, worked by real input on a display
of the test's own (Xvfb with Openbox): GIMP runs with its Script-Fu server,
through which the test opens an image in a window and calls plug-in-waver
interactively, as the menu entry does.

  - The filter's settings dialog opens on the last settings; a point dragged
    and OK filter the layer as `waver apply` does with the settings the
    dialog stored for the next run.
  - Ctrl+Z in GIMP's window restores the layer's bytes.
  - Cancel leaves the layer and the stored settings as they were.
  - After a run on a feathered selection, which sets the selection aside
    for its merge, one Ctrl+Z restores the layer and the selection.
  - An edit and a selection change made in GIMP while the dialog is open
    count in what OK filters.
  - Ctrl+F after a run from the menu shows its result on the canvas at once.
  - An image closed while the dialog is open makes OK fail with the
    plug-in's own message, and GIMP reports no raw errors.
  - Every dialog is transient for GIMP's window and opens over its middle;
    clicking GIMP leaves it above.

    gui_test.py --repo ROOT --build BUILD [--screenshot PNG [--image FILE]]

--screenshot takes a picture of the display once the dialog is up, on the
image --image names (scripts/screenshot-gimp-dialog makes docs/gimp-dialog.png).
"""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dialog"))

from gimp_support import (SCHEME_HELPERS, Failure, Gimp, check, first_difference, pixels,
                          scheme_string, write_png)
import screen
from screen import CANCEL, WAIT, Dialog, Display

POINTS = "0,1 30,40 -20,90 0,128"
START_WAIT = 90  # seconds GIMP may take to come up with its server


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def stop_gimp(process, plug_ins):
    """Ends GIMP and its plug-ins, taken while GIMP ran: the Script-Fu
    server waits on its socket, not on GIMP, and would outlive it."""
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in plug_ins:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ScriptFu:
    """GIMP's Script-Fu server: each request is 'G', its length (16 bits,
    big-endian) and the command; the answer 'G', an error flag, its length
    and its text."""

    def __init__(self, port, process):
        deadline = time.time() + START_WAIT
        while True:
            check(process.poll() is None, "GIMP ended before its Script-Fu server came up")
            try:
                self.socket = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                check(time.time() < deadline, "GIMP's Script-Fu server did not come up")
                time.sleep(0.2)
        self.socket.settimeout(None)

    def ask(self, command):
        """(error, text) of the command, run with the helpers defined."""
        body = f"(begin {SCHEME_HELPERS} {command})".encode()
        self.socket.sendall(b"G" + struct.pack(">H", len(body)) + body)
        head = self.receive(4)
        return head[1] != 0, self.receive(struct.unpack(">H", head[2:4])[0]).decode(errors="replace")

    def receive(self, n):
        data = b""
        while len(data) < n:
            chunk = self.socket.recv(n - len(data))
            check(chunk, "GIMP's Script-Fu server closed the connection")
            data += chunk
        return data

    def must(self, command):
        error, text = self.ask(command)
        check(not error, f"{command}: {text}")
        return text


class Call:
    """An interactive call that returns only once the dialog is closed."""

    def __init__(self, server, command):
        self.result = None
        self.thread = threading.Thread(target=lambda: setattr(self, "result", server.ask(command)))
        self.thread.start()

    def dialog(self, display):
        """The settings dialog the call opened."""
        try:
            return attached_dialog(display)
        except screen.Failure as e:
            self.thread.join(1)
            raise Failure(f"{e}; plug-in-waver answered {self.result}")

    def wait(self):
        self.thread.join(WAIT)
        check(not self.thread.is_alive(), "plug-in-waver did not return after its dialog closed")
        return self.result


def geometry(display, window):
    """A window's place and size on the screen, its frame left out."""
    info = subprocess.run(["xwininfo", "-id", str(window)], env=display.env(),
                          capture_output=True, text=True, timeout=WAIT).stdout
    field = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
    return tuple(int(field[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                         "Width", "Height"))


def attached_dialog(display):
    """The settings dialog once it is GIMP's.  Fault: it was Wine's alone,
    so clicking GIMP hid it behind GIMP's window, and it opened at a fixed
    spot.  It must become transient for GIMP's window (the window manager
    then keeps it above GIMP; the tests below click GIMP and then the
    dialog without raising it) and open over the middle of that window."""
    dialog = Dialog(display)
    parent = int(gimp_window(display))
    deadline = time.time() + WAIT
    while True:
        prop = subprocess.run(["xprop", "-id", dialog.window, "WM_TRANSIENT_FOR"],
                              env=display.env(), capture_output=True, text=True,
                              timeout=WAIT).stdout
        if prop.split("#")[-1].strip().startswith("0x") and int(prop.split("#")[-1], 16) == parent:
            break
        check(time.time() < deadline, f"the dialog is not transient for GIMP's window: {prop}")
        time.sleep(0.1)
    time.sleep(0.5)  # the window manager places it
    x, y, w, h = geometry(display, dialog.window)
    px, py, pw, ph = geometry(display, parent)
    check(abs(x + w // 2 - (px + pw // 2)) <= 40 and abs(y + h // 2 - (py + ph // 2)) <= 40,
          f"the dialog at {x},{y} ({w} x {h}) is not over the middle of GIMP's window "
          f"at {px},{py} ({pw} x {ph})")
    return Dialog(display)  # measured where it is now


def same(path, want, what):
    diff = first_difference(pixels(path), pixels(want))
    check(diff is None, f"{what}: {diff}")


def gimp_window(display):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "GIMP$"],
                         env=display.env(), capture_output=True, text=True, timeout=WAIT).stdout
    check(out.split(), "GIMP's image window is not there")
    return out.split()[0]


def undo_restores(display, save, name, source, what):
    """One Ctrl+Z in GIMP's window; GIMP takes the key in its own time."""
    display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "ctrl+z")
    deadline = time.time() + WAIT
    while True:
        save(name)
        if first_difference(pixels(name), pixels(source)) is None:
            return
        check(time.time() < deadline, f"Ctrl+Z did not restore the layer {what}")
        time.sleep(0.2)


def changed_from(save, name, old, what):
    """Saves the layer until it differs from `old`: GIMP takes input in its
    own time."""
    deadline = time.time() + WAIT
    while True:
        save(name)
        if first_difference(pixels(name), pixels(old)) is not None:
            return
        check(time.time() < deadline, f"the layer did not change {what}")
        time.sleep(0.2)


def edits_during_dialog(gimp, display, server, image, interactive, save):
    """Fault: an edit made while the dialog was open was gone after OK, and
    a selection changed meanwhile did not count.  GIMP stays usable behind
    the dialog; the filter must take the layer and the selection as they
    are when OK is pressed, as GIMP's own filters do."""
    before = gimp.path("before-edit.png")
    save(before)
    server.must(f"(gimp-image-select-rectangle {image} CHANNEL-OP-REPLACE 40 30 100 60)")
    call = Call(server, interactive)
    dialog = call.dialog(display)
    # In GIMP's window: Edit > Clear (Delete) empties the selected
    # rectangle, Select > None (Shift+Ctrl+A) drops the selection.
    display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "Delete",
                    "key", "shift+ctrl+a")
    time.sleep(1)  # GIMP takes the keys in its own time; OK comes after them
    dialog.accept()
    error, text = call.wait()
    check(not error, f"the run with edits made during the dialog failed: {text}")
    accepted = gimp.path("edit-accepted.png")
    save(accepted)
    # Ctrl+Z takes back the filter's step, the edits stay: the layer the
    # filter should have seen, whole (the selection is gone).
    display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "ctrl+z")
    edited = gimp.path("edited.png")
    changed_from(save, edited, accepted, "on Ctrl+Z after the run with edits")
    check(first_difference(pixels(edited), pixels(before)) is not None,
          "the edit made during the dialog did not reach the layer")
    shutil.copy(gimp.env()["WAVER_SETTINGS_FILE"], gimp.path("ref-settings.bin"))
    gimp.reference(edited, gimp.path("edit-ref.png"))
    same(accepted, gimp.path("edit-ref.png"),
         "the layer after OK is not the filter's result on the whole layer with the edit")
    # Back to the filtered layer for what follows.
    display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "ctrl+y")
    changed_from(save, gimp.path("redone.png"), edited, "on Ctrl+Y")


def repeat_shows_result(gimp, display, server, save):
    """Fault: Filters > Repeat (Ctrl+F) changed the layer but left the
    canvas showing the old image until something redrew it.  The filter is
    first run from GIMP's menus (through its action search), so that Repeat
    has it; after Ctrl+F the screen must already be what a redraw shows."""
    window = gimp_window(display)
    display.xdotool("windowactivate", "--sync", window, "key", "slash")
    time.sleep(1)  # the search box opens
    display.xdotool("type", "--delay", "50", "Waver")
    time.sleep(1)  # the search lists the action
    display.xdotool("key", "Return")
    dialog = attached_dialog(display)
    dialog.accept()
    deadline = time.time() + WAIT
    while not dialog.gone():
        check(time.time() < deadline, "the dialog opened from the menu did not close on OK")
        time.sleep(0.2)
    menu_run = gimp.path("menu-run.png")
    time.sleep(1)  # the run from the menu writes its layer
    save(menu_run)
    display.xdotool("windowactivate", "--sync", window, "key", "ctrl+f")
    changed_from(save, gimp.path("repeated.png"), menu_run, "on Ctrl+F")
    time.sleep(1)  # whatever GIMP redraws by itself
    shown, redrawn = gimp.path("after-repeat.png"), gimp.path("after-flush.png")
    subprocess.run(["import", "-window", "root", shown], env=display.env(), check=True)
    server.must("(gimp-displays-flush)")
    time.sleep(1)
    subprocess.run(["import", "-window", "root", redrawn], env=display.env(), check=True)
    same(shown, redrawn, "the canvas after Ctrl+F is not what a redraw shows")


def closed_during_dialog(gimp, display, server, image, interactive):
    """Fault: closing the image while the dialog was open flooded GIMP with
    raw PDB errors on OK.  The run must fail with its own message, and GIMP
    say nothing of invalid IDs."""
    # A clean image closes on Ctrl+W without asking.
    server.must(f"(gimp-image-clean-all {image})")
    call = Call(server, interactive)
    dialog = call.dialog(display)
    with open(gimp.path("gimp.err")) as f:
        said_before = len(f.read())
    display.xdotool("windowactivate", "--sync", gimp_window(display), "key", "ctrl+w")
    deadline = time.time() + WAIT
    while image_window_open(display):
        check(time.time() < deadline, "Ctrl+W did not close the image")
        time.sleep(0.2)
    dialog.accept()
    error, text = call.wait()
    check(error and "Waver: the layer is gone" in text,
          f"a run whose image was closed during the dialog answered {error} {text}")
    with open(gimp.path("gimp.err")) as f:
        said = f.read()[said_before:]
    check("invalid" not in said.lower() and "Procedure 'gimp-" not in said,
          f"GIMP reported raw errors for the closed image: {said}")


def image_window_open(display):
    """Whether an image window is there (its title ends "GIMP")."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "GIMP$"],
                         env=display.env(), capture_output=True, text=True, timeout=WAIT).stdout
    return bool(out.split())


def run(gimp, display, screenshot, image):
    source = gimp.path("in.png")
    if image:
        shutil.copy(image, source)
    else:
        write_png(source, 320, 200, 3, seed=7)
    settings = gimp.env()["WAVER_SETTINGS_FILE"]
    # The last settings the dialog opens on, as a run of the front end leaves them.
    run_ref = subprocess.run([os.path.join(gimp.repo, "waver"), "apply", source,
                              gimp.path("first.png"), "--points", POINTS, "--quiet"],
                             env=gimp.env(), capture_output=True, text=True, timeout=120)
    check(run_ref.returncode == 0, f"waver apply failed: {run_ref.stderr}")
    with open(settings, "rb") as f:
        before = f.read()

    server = ScriptFu(gimp.port, gimp.process)
    gimp.plug_ins = children(gimp.process.pid)
    image = server.must(f"(let ((img (waver-load {scheme_string(source)}))) "
                        "(gimp-display-new img) img)")
    layer = f"(waver-layer {image})"
    interactive = f'(plug-in-waver RUN-INTERACTIVE {image} {layer} "" "")'
    save = lambda path: server.must(f"(waver-save {image} {layer} {scheme_string(path)})")

    call = Call(server, interactive)
    dialog = call.dialog(display)
    if screenshot:
        time.sleep(1)  # the preview is drawn
        subprocess.run(["import", "-window", "root", screenshot], env=display.env(), check=True)
    x, y = dialog.grid_point(dialog.column_of_units(30), dialog.row_of_time(40))
    display.xdotool("mousemove", x, y, "mousedown", "1", "mousemove", x + 6, y,
                    "mousemove", x + 12, y, "mouseup", "1")
    dialog.accept()
    error, text = call.wait()
    check(not error, f"the accepted dialog's run failed: {text}")
    with open(settings, "rb") as f:
        accepted = f.read()
    check(accepted != before, "the dragged point did not reach the stored settings")
    save(gimp.path("accepted.png"))
    shutil.copy(settings, gimp.path("ref-settings.bin"))
    gimp.reference(source, gimp.path("ref.png"))  # the stored settings, no --points
    same(gimp.path("accepted.png"), gimp.path("ref.png"),
         "the accepted layer differs from waver apply with the stored settings")

    undo_restores(display, save, gimp.path("undone.png"), source, "after the dialog")

    call = Call(server, interactive)
    dialog = call.dialog(display)
    display.xdotool("mousemove", *dialog.centre(CANCEL), "click", "1")
    error, text = call.wait()
    save(gimp.path("cancelled.png"))
    same(gimp.path("cancelled.png"), source, "Cancel changed the layer")
    with open(settings, "rb") as f:
        check(f.read() == accepted, "Cancel changed the stored settings")

    selection = lambda path: server.must(
        f"(waver-save-selection {image} {layer} {scheme_string(path)})")
    server.must(f"(gimp-image-select-ellipse {image} CHANNEL-OP-REPLACE 30 20 200 120)")
    server.must(f"(gimp-selection-feather {image} 24)")
    selection(gimp.path("selection.png"))
    server.must(f'(plug-in-waver RUN-NONINTERACTIVE {image} {layer} "{POINTS}" "repeat")')
    save(gimp.path("masked.png"))
    check(first_difference(pixels(gimp.path("masked.png")), pixels(source)) is not None,
          "the run on the feathered selection changed nothing")
    undo_restores(display, save, gimp.path("masked-undone.png"), source,
                  "after a run on a feathered selection")
    selection(gimp.path("selection-undone.png"))
    same(gimp.path("selection-undone.png"), gimp.path("selection.png"),
         "Ctrl+Z did not bring back the selection")
    server.must(f"(gimp-selection-none {image})")
    edits_during_dialog(gimp, display, server, image, interactive, save)
    repeat_shows_result(gimp, display, server, save)
    closed_during_dialog(gimp, display, server, image, interactive)
    left = gimp.shared_files_left()
    check(not left, f"shared pixel files left behind: {left}")
    try:
        server.ask("(gimp-quit 0)")
    except Failure:
        pass  # GIMP may close the connection before it answers a quit



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--image")
    args = parser.parse_args()
    display = Display(window_manager=True)
    gimp = None
    try:
        gimp = Gimp(args.repo, args.build)
        gimp.port = free_port()
        gimp.plug_ins = []
        gimp.process = subprocess.Popen(
            ["gimp-2.10", "--no-splash", "-d", "-f", "-b",
             f'(plug-in-script-fu-server RUN-NONINTERACTIVE "127.0.0.1" {gimp.port} "")'],
            env=gimp.env(DISPLAY=display.name), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(gimp.path("gimp.err"), "w"))
        run(gimp, display, args.screenshot, args.image)
    except (Failure, screen.Failure) as e:
        err = ""
        if gimp and os.path.exists(gimp.path("gimp.err")):
            with open(gimp.path("gimp.err")) as f:
                err = f.read()
        print(f"FAIL: {e}\nGIMP said:\n{err}", file=sys.stderr)
        return 1
    finally:
        if gimp and hasattr(gimp, "process"):
            stop_gimp(gimp.process, gimp.plug_ins)
        display.stop()
    gimp.remove()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
