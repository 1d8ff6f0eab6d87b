#!/usr/bin/env python3
"""The whole `waver apply` command against libvips's own re-encode of the
same file, measured in one run on a generated 6000 x 4000 RGB photo-like
PNG (smooth content plus noise).  Prints `name: value` lines:

  apply_vs_vips_copy     wall time of `waver apply IN.png OUT.png --points ...`
                         over `vips copy IN.png OUT2.png` (best of the rounds)
  png_size_vs_libpng     the output's size over the same pixels written by
                         libpng at its defaults (zlib level 6, adaptive row
                         filters: ImageMagick's convert -quality 65)
  peak_memory_vs_image   the peak memory of the front end and the host
                         together (their proportional shares, with the
                         shared pixel files counted once) over the image's
                         bytes
  apply_vs_vips_copy_jpeg  the same for the image as JPEG, in and out
  step_*                 each step of a single PNG run (host start, decode,
                         filter, encode, rename) as a fraction of the run
  batch_vs_parallel_vips one `waver apply --out-dir` over 60 distinct JPEG
                         photos of 2 to 12 megapixels (a day's shoot) against
                         `vips copy` of the same files with one process per
                         core (xargs -P), with Wine's server running: the
                         median of paired rounds
  batch_vs_parallel_vips_cold  the same with no Wine process running
  small_image_cold       `waver apply` on a 64 x 64 PNG with no Wine process
                         of the prefix running, over `vips copy` of it (the
                         median of paired rounds)
  small_image_warm       the same right after another run

Usage: command_bench.py FRONTEND [ROUNDS] [BATCH_FILES]
       (scripts/bench CommandBench[:ROUNDS] runs it)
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


def run_processes(pid):
    """The front end and the Windows host of a run: Wine's own services,
    which the host's first start leaves running for the prefix, are not the
    run's."""
    mine = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if p == pid or b"waverhost.exe" in cmdline:
            mine.append(p)
    return mine


SHARED_PREFIX = "/dev/shm/waver-"


def run_memory(pids):
    """The memory the processes hold: their proportional share of what
    they map, except the pixels they exchange through shared files, which
    count once each at the size the file holds in memory.  A page that the
    host maps while it is being counted would otherwise be counted whole in
    one process and in part again in the other; and a shared file's pages
    stay in memory whoever maps them."""
    total, files = 0, {}
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps") as f:
                shared = False
                for line in f:
                    if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                        shared = SHARED_PREFIX in line
                    elif line.startswith("Pss:") and not shared:
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
        for folder in (f"/proc/{p}/fd", f"/proc/{p}/map_files"):
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            for name in names:
                link = os.path.join(folder, name)
                try:
                    if not os.readlink(link).startswith(SHARED_PREFIX):
                        continue
                    st = os.stat(link)
                except OSError:
                    continue
                files[(st.st_dev, st.st_ino)] = st.st_blocks * 512
    return total + sum(files.values())


def timed(cmd, watch_memory=False):
    start = time.monotonic()
    # The time is until the command exits, as a shell waits for it; its
    # error output goes to a file, which Wine's background processes may
    # keep open after that.
    err_file = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err_file)
    peak = [0]
    if watch_memory:
        def sample():
            while proc.poll() is None:
                peak[0] = max(peak[0], run_memory(run_processes(proc.pid)))
                time.sleep(0.01)
        t = threading.Thread(target=sample)
        t.start()
    proc.wait()
    elapsed = time.monotonic() - start
    err_file.seek(0)
    err = err_file.read()
    if watch_memory:
        t.join()
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return elapsed, peak[0]


def best_of(rounds, first, second):
    """Best times of two commands, taking turns at going first."""
    best = [1e9, 1e9]
    for r in range(rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        for i in order:
            best[i] = min(best[i], timed((first, second)[i])[0])
    return best


def step_fractions(apply_cmd):
    env = dict(os.environ, WAVER_TIMINGS="1")
    err = subprocess.run(apply_cmd, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=True).stderr.decode()
    steps = {}
    for line in err.splitlines():
        if line.startswith("timing "):
            name, value = line[7:].split(": ")
            steps[name] = float(value)
    total = steps.pop("total")
    for name, value in steps.items():
        print(f"step_{name}: {value / total:.3f}")


def make_photos(folder, count):
    """Distinct photo-like JPEGs of 2 to 12 megapixels, of a few sizes and
    shapes: each its own gradients and noise, so that no file is another's
    copy in the page cache or the decoder's work."""
    os.makedirs(folder)
    sizes = [(1600, 1200), (2400, 1600), (3000, 2000), (4000, 3000), (2000, 3000)]
    cmd = ("vips xyz {t}/xy.v {w} {h} && "
           "vips linear {t}/xy.v {t}/g.v '{a} {b}' '{c} 20' && "
           "vips bandjoin '{t}/g.v {t}/g.v' {t}/g4.v && "
           "vips extract_band {t}/g4.v {t}/g3.v 0 --n 3 && "
           "vips math {t}/g3.v {t}/s.v sin && "
           "vips linear {t}/s.v {t}/sl.v 100 128 && "
           "vips gaussnoise {t}/n.v {w} {h} --sigma 6 --mean 0 --seed {i} && "
           "vips bandjoin '{t}/n.v {t}/n.v {t}/n.v' {t}/n3.v && "
           "vips add {t}/sl.v {t}/n3.v {t}/sum.v && "
           "vips cast {t}/sum.v {t}/p.v uchar && "
           "vips copy {t}/p.v {out}[Q=85]")
    work = os.path.join(folder, "work")
    os.makedirs(work)
    for i in range(count):
        w, h = sizes[i % len(sizes)]
        out = os.path.join(folder, f"p{i:03d}.jpg")
        subprocess.run(cmd.format(t=work, w=w, h=h, a=0.01 + 0.001 * i, b=0.03 - 0.0003 * i,
                                  c=3 * i, i=i + 1, out=out), shell=True, check=True)
    subprocess.run(["rm", "-rf", work], check=True)
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def batch_figure(frontend, tmp, count, rounds):
    """The batch against one `vips copy` per file, as many at once as there
    are cores: the median of paired rounds, each pair in turns, with Wine's
    server running (warm) and with no Wine process running (cold)."""
    photos = make_photos(os.path.join(tmp, "photos"), count)
    out_a, out_b = os.path.join(tmp, "batch-a"), os.path.join(tmp, "batch-b")
    os.makedirs(out_a)
    os.makedirs(out_b)
    waver = [frontend, "apply", "--quiet", "--points", "0,1 24,32 -24,96 0,128",
             "--out-dir", out_a] + photos
    vips = ["sh", "-c",
            'printf "%s\\0" "$@" | xargs -0 -P "$(nproc)" -I{} '
            'sh -c \'vips copy "$1" "$2/$(basename "$1")"\' _ {} "' + out_b + '"',
            "sh"] + photos
    timed(waver)  # the files into the page cache, Wine started
    warm, cold = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a, b = timed(waver)[0], timed(vips)[0]
        else:
            b, a = timed(vips)[0], timed(waver)[0]
        warm.append(a / b)
        b = timed(vips)[0]
        stop_wine()
        cold.append(timed(waver)[0] / b)
    print(f"batch_files: {len(photos)}")
    print(f"batch_vs_parallel_vips: {median(warm):.3f}")
    print(f"batch_vs_parallel_vips_cold: {median(cold):.3f}")
    # The server the other figures expect.
    subprocess.Popen(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_wine():
    """Ends the prefix's Wine server and waits until it has gone."""
    subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def small_image_figures(frontend, tmp, rounds):
    small, out, copy = (os.path.join(tmp, n) for n in ("small.png", "small-out.png",
                                                       "small-copy.png"))
    subprocess.run(["vips", "crop", os.path.join(tmp, "in.png"), small, "0", "0", "64", "64"],
                   check=True)
    apply_cmd = [frontend, "apply", small, out, "--quiet", "--points", "0,1 24,32 -24,96 0,128"]
    cold, warm = [], []
    for _ in range(rounds):
        stop_wine()
        base = timed(["vips", "copy", small, copy])[0]
        cold.append(timed(apply_cmd)[0] / base)
        base = timed(["vips", "copy", small, copy])[0]
        warm.append(timed(apply_cmd)[0] / base)
    print(f"small_image_cold: {median(cold):.2f}")
    print(f"small_image_warm: {median(warm):.2f}")


def main():
    frontend = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    batch_files = int(sys.argv[3]) if len(sys.argv) > 3 else 60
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
        # ImageMagick's -quality 65 is zlib level 6 with the adaptive row
        # filter: libpng's own default writer (its default, 75, is level 7).
        subprocess.run(["convert", out, "-quality", "65", ref], check=True)
        image_bytes = WIDTH * HEIGHT * 3
        print(f"apply_seconds: {best_apply:.3f}")
        print(f"vips_copy_seconds: {best_copy:.3f}")
        print(f"apply_vs_vips_copy: {best_apply / best_copy:.3f}")
        print(f"png_size_vs_libpng: {os.path.getsize(out) / os.path.getsize(ref):.3f}")
        print(f"peak_memory_vs_image: {peak / image_bytes:.3f}")
        step_fractions(apply_cmd)

        jpeg, jpeg_out, jpeg_copy = (os.path.join(tmp, n) for n in ("in.jpg", "out.jpg", "copy.jpg"))
        subprocess.run(["vips", "copy", src, jpeg], check=True)
        a, b = best_of(rounds, [frontend, "apply", jpeg, jpeg_out, "--quiet", "--points",
                                "0,1 24,32 -24,96 0,128"], ["vips", "copy", jpeg, jpeg_copy])
        print(f"apply_vs_vips_copy_jpeg: {a / b:.3f}")
        if batch_files > 0:
            batch_figure(frontend, tmp, batch_files, rounds)
        # Last: it stops the Wine server the other figures found running.
        small_image_figures(frontend, tmp, max(rounds, 5))


if __name__ == "__main__":
    main()
