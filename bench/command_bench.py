#!/usr/bin/env python3
"""The whole `waver apply` command against libvips's own re-encode of the
same file, measured in one run on a generated 6000 x 4000 RGB photo-like
PNG (smooth content plus noise).  Prints `name: value` lines:

  apply_vs_vips_copy     wall time of `waver apply IN.png OUT.png --points ...`
                         over `vips copy IN.png OUT2.png` (best of the rounds)
  png_size_vs_libpng     the output's size over the same pixels written by
                         libpng at its defaults (ImageMagick's convert)
  peak_memory_vs_image   the peak proportional memory of the front end and
                         the host together over the image's bytes

Usage: command_bench.py FRONTEND [ROUNDS]  (scripts/bench CommandBench runs it)
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 6000, 4000


def make_image(path):
    # A smooth picture (gradients of different directions per band) with
    # noise on top, as a photograph has.
    cmd = ("vips xyz {t}/xy.v {w} {h} && "
           "vips linear {t}/xy.v {t}/g.v '0.02 0.03' '10 20' && "
           "vips bandjoin '{t}/g.v {t}/g.v' {t}/g4.v && "
           "vips extract_band {t}/g4.v {t}/g3.v 0 --n 3 && "
           "vips math {t}/g3.v {t}/s.v sin && "
           "vips linear {t}/s.v {t}/sl.v 100 128 && "
           "vips gaussnoise {t}/n.v {w} {h} --sigma 6 --mean 0 && "
           "vips bandjoin '{t}/n.v {t}/n.v {t}/n.v' {t}/n3.v && "
           "vips add {t}/sl.v {t}/n3.v {t}/sum.v && "
           "vips cast {t}/sum.v {p} uchar")
    tmp = os.path.dirname(path)
    subprocess.run(cmd.format(t=tmp, w=WIDTH, h=HEIGHT, p=path), shell=True, check=True)


def descendants(pid):
    """The process and all of its descendants."""
    found, todo = [], [pid]
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_bytes(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def timed(cmd, watch_memory=False):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0]
    if watch_memory:
        def sample():
            while proc.poll() is None:
                peak[0] = max(peak[0], pss_bytes(descendants(proc.pid)))
                time.sleep(0.01)
        t = threading.Thread(target=sample)
        t.start()
    _, err = proc.communicate()
    elapsed = time.monotonic() - start
    if watch_memory:
        t.join()
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return elapsed, peak[0]


def main():
    frontend = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.png")
        make_image(src)
        out, copy, ref = (os.path.join(tmp, n) for n in ("out.png", "copy.png", "ref.png"))
        apply_cmd = [frontend, "apply", src, out, "--quiet", "--points", "0,1 24,32 -24,96 0,128"]
        env_settings = os.path.join(tmp, "settings.bin")
        os.environ["WAVER_SETTINGS_FILE"] = env_settings
        timed(apply_cmd)  # warm: Wine's first start, the page cache
        best_apply, best_copy, peak = 1e9, 1e9, 0
        for _ in range(rounds):
            # Alternate who goes first, so neither always follows the other.
            for which in ("apply", "copy") if _ % 2 == 0 else ("copy", "apply"):
                if which == "apply":
                    t, p = timed(apply_cmd, watch_memory=True)
                    best_apply, peak = min(best_apply, t), max(peak, p)
                else:
                    t, _p = timed(["vips", "copy", src, copy])
                    best_copy = min(best_copy, t)
        subprocess.run(["convert", out, ref], check=True)
        image_bytes = WIDTH * HEIGHT * 3
        print(f"apply_seconds: {best_apply:.3f}")
        print(f"vips_copy_seconds: {best_copy:.3f}")
        print(f"apply_vs_vips_copy: {best_apply / best_copy:.3f}")
        print(f"png_size_vs_libpng: {os.path.getsize(out) / os.path.getsize(ref):.3f}")
        print(f"peak_memory_vs_image: {peak / image_bytes:.3f}")


if __name__ == "__main__":
    main()
