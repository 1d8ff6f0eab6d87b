#!/usr/bin/env python3
"""The GIMP plug-in against `./waver apply` and against GIMP's own Curve
Bend, in one run on a generated 6000 x 4000 RGB photo-like PNG (the image of
command_bench.py).  GIMP runs in batch mode with no display, from a HOME of
its own into which `./waver gimp install` puts the plug-in.  Prints `name:
value` lines (best of the rounds):

  gimp_start_seconds         a GIMP start and quit, nothing else
  gimp_load_seconds          GIMP loading the PNG, less its start
  gimp_save_seconds          GIMP saving it (its PNG export's defaults)
  waver_apply_seconds        `waver apply IN.png OUT.png --points ...`
  gimp_vs_waver_apply        GIMP loading, running plug-in-waver and saving,
                             less GIMP's start, over `waver apply`
  plugin_work_vs_waver_apply the plug-in's own work in GIMP (GIMP loading and
                             running it, less the loading) over `waver apply`
  plugin_step_*              the plug-in's steps in seconds (WAVER_TIMINGS)
  gimp_bend_vs_waver         Curve Bend's own work (plug-in-curve-bend, rows
                             bent sideways, on the layer itself; one run, it
                             is slow) over plug-in-waver's own work

Usage: gimp_bench.py REPO BUILD [ROUNDS]   (scripts/bench GimpBench[:ROUNDS])
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from command_bench import make_image  # noqa: E402

POINTS = "0,1 30,40 -20,90 0,128"


def timed(cmd, env):
    start = time.monotonic()
    run = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({run.returncode}): {run.stderr}")
    return elapsed, run.stderr


def gimp(commands):
    cmd = ["gimp-console-2.10", "-i", "-d", "-f"]
    for c in commands + ["(gimp-quit 0)"]:
        cmd += ["-b", c]
    return cmd


def load(src, step="", out=None):
    save = f'(gimp-file-save RUN-NONINTERACTIVE img drw "{out}" "{out}")' if out else ""
    return (f'(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "{src}" "{src}"))) '
            f"(drw (car (gimp-image-get-active-drawable img)))) {step} {save})")


BEND = ("(plug-in-curve-bend RUN-NONINTERACTIVE img drw 90 TRUE TRUE FALSE 0 "
        "3 #(0.0 0.5 1.0) 3 #(0.5 0.7 0.5) 3 #(0.0 0.5 1.0) 3 #(0.5 0.3 0.5) "
        "256 (make-vector 256 0) 256 (make-vector 256 0))")


def main():
    repo, build = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    tmp = tempfile.mkdtemp(prefix="waver-gimp-bench-")
    try:
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, WAVER_BUILD=build,
                   WAVER_SETTINGS_FILE=os.path.join(tmp, "settings.bin"))
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("GIMP2_DIRECTORY", None)
        subprocess.run([os.path.join(repo, "waver"), "gimp", "install"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        src = os.path.join(tmp, "in.png")
        make_image(src)
        out = os.path.join(tmp, "out.png")
        waver = f'(plug-in-waver RUN-NONINTERACTIVE img drw "{POINTS}" "wrap")'
        # name: command, environment, rounds
        runs = {
            "start": (gimp([]), env, rounds),
            "load": (gimp([load(src)]), env, rounds),
            "plugin": (gimp([load(src, waver)]), dict(env, WAVER_TIMINGS="1"), rounds),
            "load_save": (gimp([load(src, "", out)]), env, rounds),
            "whole": (gimp([load(src, waver, out)]), env, rounds),
            "apply": ([os.path.join(repo, "waver"), "apply", src, out, "--points", POINTS,
                       "--edge", "wrap", "--quiet"], env, rounds),
            "bend": (gimp([load(src, BEND)]), dict(env, MALLOC_PERTURB_="255"), 1),
        }
        best, steps = {}, {}
        for r in range(rounds):
            for name, (cmd, e, n) in runs.items():
                if r >= n:
                    continue
                seconds, err = timed(cmd, e)
                if name not in best or seconds < best[name]:
                    best[name] = seconds
                    if name == "plugin":
                        steps = {line.split("timing ")[1].split(":")[0]: float(line.rsplit(" ", 1)[1])
                                 for line in err.splitlines() if line.startswith("waver-gimp timing ")}
        start, loaded = best["start"], best["load"]
        plugin_work = best["plugin"] - loaded
        print(f"gimp_start_seconds: {start:.2f}")
        print(f"gimp_load_seconds: {loaded - start:.2f}")
        print(f"gimp_save_seconds: {best['load_save'] - loaded:.2f}")
        print(f"waver_apply_seconds: {best['apply']:.2f}")
        print(f"gimp_vs_waver_apply: {(best['whole'] - start) / best['apply']:.3f}")
        print(f"plugin_work_vs_waver_apply: {plugin_work / best['apply']:.3f}")
        for name, seconds in steps.items():
            print(f"plugin_step_{name.replace('-', '_')}: {seconds:.3f}")
        print(f"gimp_bend_vs_waver: {(best['bend'] - loaded) / plugin_work:.3f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
