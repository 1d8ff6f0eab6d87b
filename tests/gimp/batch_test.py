#!/usr/bin/env python3
"""plug-in-waver in GIMP's batch mode, with no display, against `./waver
apply` of the same pixels: every case of the table is filtered in one GIMP
start and its layer saved; the layer must equal the front end's output byte
for byte.  One table for both GIMPs: Script-Fu in GIMP 2.10, a Python job
(gimp3_job.py) in GIMP 3.  (GIMP offers its undo to procedures only as
groups, so the undo step is checked through GIMP's user interface, by
gui_test.py.)  Further GIMP starts run the plug-in with a host that crashes
and one that cannot start, a curve the filter refuses, an image of indexed
colours, a layer group and (GIMP 3) two selected layers, which the plug-in
refuses: each must fail with its reason and leave the layer as it was, and
no shared pixel file may stay behind, also when the plug-in is killed in
the middle of a run.  Before all that: the install leaves GIMP its own
folders, and the procedure says who made it.

    batch_test.py --repo ROOT --build BUILD [--gimp 2.10|3.0]
"""
import argparse
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from gimp_support import (Failure, Gimp, check, drawable_levels, first_difference, pixels,
                          same_selection, selection_mask, write_png)

WIDTH, HEIGHT = 97, 61  # odd sizes: no row or band is a power of two

POINTS = ["0,1 30,40 -20,90 0,128", "-64,0 64,128", "10,0 -40,50 50,80 -5,128"]


# name, channels, points, edge, the steps that prepare the layer (run in
# GIMP as Script-Fu or Python: gimp_support), and the reference's options:
# --select X,Y,W,H, "mask" (the selection over the layer, as GIMP holds it,
# as --mask) or none.
CASES = [
    ("rgb wrap", 3, POINTS[0], "wrap", [], []),
    ("rgb repeat", 3, POINTS[1], "repeat", [], []),
    # Alpha runs through every level, 0 included: transparent pixels keep
    # their colour through the merge.
    ("rgba wrap", 4, POINTS[2], "wrap", [], []),
    ("rgba repeat", 4, POINTS[0], "repeat", [], []),
    ("grey wrap", 1, POINTS[1], "wrap", [], []),
    ("grey repeat", 1, POINTS[2], "repeat", [], []),
    ("grey+alpha wrap", 2, POINTS[0], "wrap", [], []),
    ("grey+alpha repeat", 2, POINTS[1], "repeat", [], []),
    ("rectangular selection", 3, POINTS[0], "wrap",
     [("select-rectangle", 10, 8, 50, 30)], ["--select", "10,8,50,30"]),
    # The selection's grey levels are the mask: applied once, by the filter.
    ("feathered selection", 4, POINTS[2], "repeat",
     [("select-ellipse", 12, 6, 60, 40), ("feather", 16)], "mask"),
    # The selection is on the canvas, the filter's area in layer pixels.
    ("offsets, rectangle", 3, POINTS[1], "wrap",
     [("offsets", 13, 7), ("select-rectangle", 20, 10, 40, 30)], ["--select", "7,3,40,30"]),
    # A layer smaller than the canvas, the selection partly beyond it.
    ("smaller than the canvas, feathered", 2, POINTS[0], "wrap",
     [("resize", WIDTH + 40, HEIGHT + 30, 15, 10), ("select-ellipse", 0, 0, 70, 50),
      ("feather", 10)], "mask"),
    ("larger than the canvas", 4, POINTS[1], "repeat",
     [("resize", WIDTH - 30, HEIGHT - 20, -10, -5)], []),
    ("larger than the canvas, all selected", 1, POINTS[2], "wrap",
     [("resize", WIDTH - 30, HEIGHT - 20, -10, -5), ("select-all",)],
     ["--select", f"10,5,{WIDTH - 30},{HEIGHT - 20}"]),
    # High bit depth is filtered in 8 bits and put back: from 8 bits to 16
    # and back every level is exact, so the layer equals the 8-bit run's.
    ("16 bits", 4, POINTS[0], "wrap", [("precision", "u16")], []),
    # A feathered selection at high bit depth: the filter fills the
    # selection's support, GIMP blends by its levels at the image's depth.
    # Fully selected pixels are the filter's, unselected ones the layer's,
    # the others between the two ("blend").  GIMP 3 only: GIMP 2.10's PNG
    # export of a 16-bit selection gamma-encodes its levels, so they cannot
    # be read back exactly as the plug-in sees them.
    ("16 bits, feathered", 3, POINTS[1], "wrap",
     [("precision", "u16"), ("select-ellipse", 12, 6, 60, 40), ("feather", 16)], "blend"),
    ("16 bits, rectangle", 1, POINTS[2], "repeat",
     [("precision", "u16"), ("select-rectangle", 5, 9, 40, 30)], ["--select", "5,9,40,30"]),
]

# RUN-WITH-LAST-VALS after the table: the settings of its last run.
LAST_VALS = ("last values", 3, CASES[-1][2], CASES[-1][3])

REFUSED = "0,1 30,40 -20,30 0,128"  # rows must rise from point to point


def table_command(gimp, i, name, points, edge, steps, mask, mode="NONINTERACTIVE"):
    p = lambda n: gimp.path(f"{i}-{n}")
    after = [("precision", "u8")] if ("precision", "u16") in steps else []
    return {"name": name, "load": p("in.png"), "steps": steps, "mode": mode, "points": points,
            "edge": edge, "after": after, "save": p("out.png"),
            "selection": p("selection.png") if mask else None}


def blend_difference(out, ref, source, levels):
    """Where the layer is not the blend of the filter's result (ref) and the
    layer (source) by the selection's levels, or None."""
    w, _, bands, data = out
    for i, (o, r, s) in enumerate(zip(data, ref[3], source[3])):
        level = levels[i // bands // w][i // bands % w]
        want = r if level == 255 else s if level == 0 else None
        ok = o == want if want is not None else min(r, s) - 1 <= o <= max(r, s) + 1
        if not ok:
            return (f"pixel {i // bands % w},{i // bands // w} band {i % bands} at level {level}: "
                    f"{o}, the filter's {r}, the layer's {s}")
    return None


def check_case(gimp, i, name, options, levels=None):
    """The case's failure, or None.  With levels: a blend (see CASES)."""
    out, ref = gimp.path(f"{i}-out.png"), gimp.path(f"{i}-ref.png")
    if not os.path.exists(out):
        return f"{name}: GIMP saved no layer after plug-in-waver"
    try:
        gimp.reference(gimp.path(f"{i}-in.png"), ref, *options)
    except Failure as e:
        return f"{name}: {e}"
    if levels:
        diff = blend_difference(gimp.layer_pixels(out), pixels(ref),
                                pixels(gimp.path(f"{i}-in.png")), levels)
    else:
        diff = first_difference(gimp.layer_pixels(out), pixels(ref))
    if diff:
        return f"{name}: the layer differs from waver apply {' '.join(options)}: {diff}"
    return None


def run_table(gimp):
    commands = []
    for i, (name, channels, points, edge, steps, ref) in enumerate(CASES):
        if ref == "blend" and gimp.version == "2.10":
            continue
        write_png(gimp.path(f"{i}-in.png"), WIDTH, HEIGHT, channels, seed=i)
        commands.append(table_command(gimp, i, name, points, edge, steps,
                                      ref in ("mask", "blend")))
    last = len(CASES)
    write_png(gimp.path(f"{last}-in.png"), WIDTH, HEIGHT, LAST_VALS[1], seed=last)
    commands.append(table_command(gimp, last, LAST_VALS[0], "", "", [], False,
                                  mode="WITH_LAST_VALS"))
    results, err = gimp.run_commands(commands)
    failures, checks = [], []
    for i, (name, channels, points, edge, steps, ref) in enumerate(CASES):
        options = ["--points", points, "--edge", edge]
        if ref == "blend" and gimp.version == "2.10":
            continue
        if results.get(name, {}).get("status") != "success":
            failures.append(f"{name}: plug-in-waver did not succeed: {results.get(name)}")
            continue
        levels = None
        if ref in ("mask", "blend"):
            saved = [gimp.path(f"{i}-selection.png{n}") for n in ("", ".after")]
            if not all(map(os.path.exists, saved)):
                failures.append(f"{name}: GIMP saved no selection")
                continue
            before = gimp.selection(saved[0])
            if not same_selection(before, gimp.selection(saved[1])):
                failures.append(f"{name}: the run changed the selection")
            options += ["--mask", selection_mask(before, WIDTH, HEIGHT, ref == "blend")]
            if ref == "blend":
                levels = drawable_levels(before, WIDTH, HEIGHT)
        else:
            options += ref
        checks.append((i, name, options, levels))
    checks.append((last, LAST_VALS[0], ["--points", LAST_VALS[2], "--edge", LAST_VALS[3]]))
    # The references run side by side: each starts a Windows host.
    with ThreadPoolExecutor(max_workers=8) as pool:
        failures += [f for f in pool.map(lambda c: check_case(gimp, *c), checks) if f]
    check(not failures, "\n".join(failures) + "\nGIMP said:\n" + err)


def run_errors(gimp):
    """Runs that must fail with their reason and leave the layer as it was;
    each is followed by the save of its layer."""
    write_png(gimp.path("e-in.png"), WIDTH, HEIGHT, 3, seed=99)
    # The host: the first start greets and crashes; the second finds no Wine.
    wine = gimp.path("wine")
    with open(wine, "w") as f:
        f.write("#!/bin/sh\nrm -f \"$0\"\nprintf 'hello 14\\n00000000 Waver\\n'\n"
                "cat >/dev/null & sleep 0.3; exit 70\n")
    os.chmod(wine, 0o755)
    # name, points, the message, the environment, the steps before the run,
    # the target, and whether the layer is compared (a conversion to indexed
    # colours changes it by itself).
    cases = [# The message names GIMP's argument, not the command line's option.
             ("a refused curve", REFUSED, "Waver: points: ", {}, [], "layer", True),
             ("indexed", POINTS[0], "Waver: indexed images are not filtered", {},
              [("indexed",)], "layer", False),
             ("a layer group", POINTS[0], "Waver: layer groups are not filtered", {}, [],
              "group", True),
             # After its greeting, with the job: not a host that did not start.
             ("a crashed host", POINTS[0], "Waver: the Windows host crashed",
              {"WAVER_WINE": wine}, [], "layer", True),
             ("no Wine", POINTS[0], "Waver: cannot start the Windows host", {"WAVER_WINE": wine},
              [], "layer", True)]
    if gimp.version != "2.10":
        # GIMP 3 passes every selected drawable; the plug-in takes one.
        cases.append(("two layers", POINTS[0], "Waver: one layer at a time is filtered, and 2 "
                      "are selected", {}, [], "two layers", True))
    failures = []
    for env_cases in ([c for c in cases if not c[3]], [c for c in cases if c[3]]):
        commands = [{"name": name, "load": gimp.path("e-in.png"), "steps": steps,
                     "points": points, "edge": "wrap", "target": target,
                     "save": gimp.path(name.replace(" ", "-") + ".png")}
                    for name, points, _, _, steps, target, _ in env_cases]
        results, err = gimp.run_commands(commands, env=gimp.env(**env_cases[0][3]))
        for name, _, message, _, _, _, compare in env_cases:
            outcome = results.get(name, {})
            if outcome.get("status") == "success" or message not in outcome.get("error", ""):
                failures.append(f"{name}: GIMP did not report \"{message}\": {outcome} {err}")
            if "--points" in outcome.get("error", "") or "--edge" in outcome.get("error", ""):
                failures.append(f"{name}: the message names the command line's options: {outcome}")
            if not compare:
                continue
            saved = gimp.path(name.replace(" ", "-") + ".png")
            if not os.path.exists(saved):
                failures.append(f"{name}: the layer was not saved after the failure")
                continue
            diff = first_difference(gimp.layer_pixels(saved), pixels(gimp.path("e-in.png")))
            if diff:
                failures.append(f"{name}: the failed run changed the layer: {diff}")
    check(not failures, "\n".join(failures))


def plugin_processes(gimp):
    """The plug-in's processes that GIMP started (not their own children,
    which run the same program)."""
    found = {}
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == gimp.plugin:
                with open(f"/proc/{entry}/stat") as f:
                    found[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
    return [pid for pid, parent in found.items() if parent not in found]


def shared_folders(gimp):
    return [p for p in gimp.shared_files_left() if os.path.isdir(os.path.join(gimp.shm, p))]


# When the plug-in is killed: while its host holds the job with the pixel
# files shared, and as soon as its folder for them is made (before any pixel
# file, which a guard started after the folder missed).
KILL_MOMENTS = [
    ("shared", lambda gimp: len(gimp.shared_pixel_files()) >= 2),
    ("folder", lambda gimp: bool(shared_folders(gimp))),
]


def run_killed(gimp, moment, ready):
    """GIMP closing the plug-in mid-run (as it does when the user cancels its
    progress): the plug-in is killed while its host, which never opens the
    shared files, holds the job, or earlier.  Their names must still go, the
    host must stop and the layer stay as it was."""
    source = gimp.path("k-in.png")
    write_png(source, WIDTH, HEIGHT, 4, seed=5)
    wine = gimp.path("hanging-wine")
    with open(wine, "w") as f:
        f.write("#!/bin/sh\nprintf 'hello 14\\n00000000 Waver\\n'\n"
                f"echo $$ > {gimp.path('hanging.pid')}\ncat >/dev/null\n")
    os.chmod(wine, 0o755)
    killed = []

    def kill_when_shared():
        deadline = time.time() + 60
        while time.time() < deadline and not killed:
            pids = plugin_processes(gimp)
            if pids and ready(gimp):
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                killed.extend(pids)
            time.sleep(0.002)

    if os.path.exists(gimp.path("hanging.pid")):
        os.remove(gimp.path("hanging.pid"))
    watcher = threading.Thread(target=kill_when_shared)
    watcher.start()
    _, err = gimp.run_commands([{"name": "killed", "load": source, "points": POINTS[0],
                                 "edge": "wrap", "save": gimp.path("k-out.png")}],
                               env=gimp.env(WAVER_WINE=wine))
    watcher.join()
    check(killed, f"the plug-in was never seen at the moment '{moment}': {err}")
    deadline = time.time() + 10
    while gimp.shared_files_left() and time.time() < deadline:
        time.sleep(0.05)
    check(not gimp.shared_files_left(),
          f"a plug-in killed at '{moment}' left shared files: {gimp.shared_files_left()}")
    if os.path.exists(gimp.path("hanging.pid")):
        with open(gimp.path("hanging.pid")) as f:
            host = int(f.read())
        while os.path.exists(f"/proc/{host}") and time.time() < deadline:
            time.sleep(0.05)
        check(not os.path.exists(f"/proc/{host}"), "the host did not stop when the plug-in died")
    check(os.path.exists(gimp.path("k-out.png")), f"the layer was not saved after the kill: {err}")
    diff = first_difference(gimp.layer_pixels(gimp.path("k-out.png")), pixels(source))
    check(diff is None, f"the killed run changed the layer: {diff}")


def check_install(gimp):
    """`./waver gimp install` into a HOME where GIMP never ran leaves GIMP
    to make its own folder: GIMP skips making its folders (brushes,
    gradients, ...) when its folder is there, and then fails to save its
    data at every exit."""
    check(os.path.isdir(os.path.join(gimp.gimp_folder, "gradients")),
          f"after the install GIMP's folder has no gradients: {os.listdir(gimp.gimp_folder)}")
    results, err = gimp.run_commands([{"name": "info", "info": gimp.path("info.txt")}])
    check("Failed to save" not in err, f"GIMP could not save its data: {err}")
    with open(gimp.path("info.txt")) as f:
        info = f.read()
    check(info == "The Waver Project\nCopyright \u00a9 2026 The Waver Project\n2026\n",
          f"the procedure's author, copyright and date: {info!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--gimp", default="2.10", choices=["2.10", "3.0"])
    args = parser.parse_args()
    gimp = Gimp(args.repo, args.build, args.gimp)
    try:
        check_install(gimp)
        run_table(gimp)
        run_errors(gimp)
        for moment, ready in KILL_MOMENTS:
            run_killed(gimp, moment, ready)
        left = gimp.shared_files_left()
        check(not left, f"shared pixel files left behind: {left}")
        gimp.uninstall()
    except Failure as e:
        print(f"FAIL: {e}\n(files in {gimp.folder})", file=sys.stderr)
        return 1
    gimp.remove()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
