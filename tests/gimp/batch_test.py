#!/usr/bin/env python3
"""plug-in-waver in GIMP's batch mode, with no display, against `./waver
apply` of the same pixels: every case of the table is filtered in one GIMP
start and its layer saved; the layer must equal the front end's output byte
for byte.  (GIMP offers its undo to procedures only as groups, so the undo
step is checked through GIMP's user interface, by gui_test.py.)  Further
GIMP starts run the plug-in with a host that crashes and one that cannot
start, a curve the filter refuses, and images of 16 bits and of indexed
colours, which the plug-in refuses: each must fail with its reason and
leave the layer as it was, and no shared pixel file may stay behind, also
when the plug-in is killed in the middle of a run.

    batch_test.py --repo ROOT --build BUILD
"""
import argparse
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from gimp_support import (Failure, Gimp, check, first_difference, pixels, scheme_string,
                          selection_mask, write_png)

WIDTH, HEIGHT = 97, 61  # odd sizes: no row or band is a power of two

POINTS = ["0,1 30,40 -20,90 0,128", "-64,0 64,128", "10,0 -40,50 50,80 -5,128"]


# name, channels, points, edge, Script-Fu that prepares the layer (img, drw),
# and the reference's options: --select X,Y,W,H, "mask" (the selection over
# the layer, as GIMP holds it, as --mask) or none.
CASES = [
    ("rgb wrap", 3, POINTS[0], "wrap", "", []),
    ("rgb repeat", 3, POINTS[1], "repeat", "", []),
    # Alpha runs through every level, 0 included: transparent pixels keep
    # their colour through the merge.
    ("rgba wrap", 4, POINTS[2], "wrap", "", []),
    ("rgba repeat", 4, POINTS[0], "repeat", "", []),
    ("grey wrap", 1, POINTS[1], "wrap", "", []),
    ("grey repeat", 1, POINTS[2], "repeat", "", []),
    ("grey+alpha wrap", 2, POINTS[0], "wrap", "", []),
    ("grey+alpha repeat", 2, POINTS[1], "repeat", "", []),
    ("rectangular selection", 3, POINTS[0], "wrap",
     "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 10 8 50 30)", ["--select", "10,8,50,30"]),
    # The selection's grey levels are the mask: applied once, by the filter.
    ("feathered selection", 4, POINTS[2], "repeat",
     "(gimp-image-select-ellipse img CHANNEL-OP-REPLACE 12 6 60 40) (gimp-selection-feather img 16)",
     "mask"),
    # The selection is on the canvas, the filter's area in layer pixels.
    ("offsets, rectangle", 3, POINTS[1], "wrap",
     "(gimp-layer-set-offsets drw 13 7) "
     "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 20 10 40 30)", ["--select", "7,3,40,30"]),
    # A layer smaller than the canvas, the selection partly beyond it.
    ("smaller than the canvas, feathered", 2, POINTS[0], "wrap",
     f"(gimp-image-resize img {WIDTH + 40} {HEIGHT + 30} 15 10) "
     "(gimp-image-select-ellipse img CHANNEL-OP-REPLACE 0 0 70 50) (gimp-selection-feather img 10)",
     "mask"),
    ("larger than the canvas", 4, POINTS[1], "repeat",
     f"(gimp-image-resize img {WIDTH - 30} {HEIGHT - 20} -10 -5)", []),
    ("larger than the canvas, all selected", 1, POINTS[2], "wrap",
     f"(gimp-image-resize img {WIDTH - 30} {HEIGHT - 20} -10 -5) (gimp-selection-all img)",
     ["--select", f"10,5,{WIDTH - 30},{HEIGHT - 20}"]),
]

# RUN-WITH-LAST-VALS after the table: the settings of its last run.
LAST_VALS = ("last values", 3, CASES[-1][2], CASES[-1][3])

REFUSED = "0,1 30,40 -20,30 0,128"  # rows must rise from point to point


def case_command(gimp, i, channels, points, edge, setup, mask, run_mode="RUN-NONINTERACTIVE"):
    p = lambda name: scheme_string(gimp.path(f"{i}-{name}"))
    dumps = f"(waver-save-selection img drw {p('selection.png')})" if mask else ""
    after = f"(waver-save-selection img drw {p('selection-after.png')})" if mask else ""
    return (f"(let* ((img (waver-load {p('in.png')})) (drw (waver-layer img))) {setup} {dumps} "
            f"(plug-in-waver {run_mode} img drw {scheme_string(points)} {scheme_string(edge)}) "
            f"(waver-save img drw {p('out.png')}) {after} (gimp-image-delete img))")


def check_case(gimp, i, name, options):
    """The case's failure, or None."""
    out, ref = gimp.path(f"{i}-out.png"), gimp.path(f"{i}-ref.png")
    if not os.path.exists(out):
        return f"{name}: GIMP saved no layer after plug-in-waver"
    try:
        gimp.reference(gimp.path(f"{i}-in.png"), ref, *options)
    except Failure as e:
        return f"{name}: {e}"
    diff = first_difference(pixels(out), pixels(ref))
    if diff:
        return f"{name}: the layer differs from waver apply {' '.join(options)}: {diff}"
    return None


def run_table(gimp):
    commands = []
    for i, (name, channels, points, edge, setup, ref) in enumerate(CASES):
        write_png(gimp.path(f"{i}-in.png"), WIDTH, HEIGHT, channels, seed=i)
        commands.append(case_command(gimp, i, channels, points, edge, setup, ref == "mask"))
    last = len(CASES)
    write_png(gimp.path(f"{last}-in.png"), WIDTH, HEIGHT, LAST_VALS[1], seed=last)
    commands.append(case_command(gimp, last, LAST_VALS[1], "", "", "", False,
                                 run_mode="RUN-WITH-LAST-VALS"))
    err = gimp.batch(commands)
    failures, checks = [], []
    for i, (name, channels, points, edge, setup, ref) in enumerate(CASES):
        options = ["--points", points, "--edge", edge]
        if ref == "mask":
            saved = [gimp.path(f"{i}-{n}") for n in ("selection.png", "selection-after.png")]
            if not all(map(os.path.exists, saved)):
                failures.append(f"{name}: GIMP saved no selection")
                continue
            if pixels(saved[0]) != pixels(saved[1]):
                failures.append(f"{name}: the run changed the selection")
            options += ["--mask", selection_mask(saved[0], WIDTH, HEIGHT)]
        else:
            options += ref
        checks.append((i, name, options))
    checks.append((last, LAST_VALS[0], ["--points", LAST_VALS[2], "--edge", LAST_VALS[3]]))
    # The references run side by side: each starts a Windows host.
    with ThreadPoolExecutor(max_workers=8) as pool:
        failures += [f for f in pool.map(lambda c: check_case(gimp, *c), checks) if f]
    check(not failures, "\n".join(failures) + "\nGIMP said:\n" + err)


def run_errors(gimp):
    """Each failing run in a batch command of its own, which ends there,
    then the image it left open saved by the next."""
    write_png(gimp.path("e-in.png"), WIDTH, HEIGHT, 3, seed=99)
    # The host: the first start greets and crashes; the second finds no Wine.
    wine = gimp.path("wine")
    with open(wine, "w") as f:
        f.write("#!/bin/sh\nrm -f \"$0\"\nprintf 'hello 14\\n00000000 Waver\\n'\n"
                "cat >/dev/null & sleep 0.3; exit 70\n")
    os.chmod(wine, 0o755)
    # name, points, the message, the environment, Script-Fu before the run
    # and before the layer is saved (an image of 16 bits goes back to 8
    # bits, exactly), and whether the layer is compared (a conversion to
    # indexed colours changes it by itself).
    cases = [("a refused curve", REFUSED, "Waver: --points: the rows must rise", {}, "", "",
              True),
             ("16 bits", POINTS[0], "Waver: only images of 8 bits per channel are filtered", {},
              "(gimp-image-convert-precision img PRECISION-U16-GAMMA)",
              "(gimp-image-convert-precision img PRECISION-U8-GAMMA)", True),
             ("indexed", POINTS[0], "Waver: indexed images are not filtered", {},
              "(gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 "
              "FALSE FALSE \"\")", "", False),
             # After its greeting, with the job: not a host that did not start.
             ("a crashed host", POINTS[0], "Waver: the Windows host crashed", {"WAVER_WINE": wine},
              "", "", True),
             ("no Wine", POINTS[0], "Waver: cannot start the Windows host", {"WAVER_WINE": wine},
              "", "", True)]
    failures = []
    for env_cases in ([c for c in cases if not c[3]], [c for c in cases if c[3]]):
        commands = []
        for name, points, _, _, before, after, _ in env_cases:
            tag = name.replace(" ", "-")
            commands += [f"(let ((img (waver-load {scheme_string(gimp.path('e-in.png'))}))) "
                         f"{before} (plug-in-waver RUN-NONINTERACTIVE img (waver-layer img) "
                         f"{scheme_string(points)} \"wrap\"))",
                         f"(let ((img (waver-open-image))) {after} (waver-save img (waver-layer img) "
                         f"{scheme_string(gimp.path(tag + '.png'))}) (gimp-image-delete img))"]
        err = gimp.batch(commands, env=gimp.env(**env_cases[0][3]))
        for name, _, message, _, _, _, compare in env_cases:
            tag = name.replace(" ", "-")
            if "plug-in-waver failed" not in err or message not in err:
                failures.append(f"{name}: GIMP did not report \"{message}\": {err}")
            if not compare:
                continue
            saved = gimp.path(tag + ".png")
            if not os.path.exists(saved):
                failures.append(f"{name}: the layer was not saved after the failure")
                continue
            diff = first_difference(pixels(saved), pixels(gimp.path("e-in.png")))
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
    err = gimp.batch([f"(let ((img (waver-load {scheme_string(source)}))) "
                      f"(plug-in-waver RUN-NONINTERACTIVE img (waver-layer img) "
                      f"{scheme_string(POINTS[0])} \"wrap\"))",
                      f"(let ((img (waver-open-image))) (waver-save img (waver-layer img) "
                      f"{scheme_string(gimp.path('k-out.png'))}))"], env=gimp.env(WAVER_WINE=wine))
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
    diff = first_difference(pixels(gimp.path("k-out.png")), pixels(source))
    check(diff is None, f"the killed run changed the layer: {diff}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    gimp = Gimp(args.repo, args.build)
    try:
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
