#!/usr/bin/env python3
"""`waver apply` as users run it, on real photographs with their cameras'
metadata, against libvips doing the same file work, measured in one run.

What users run differs from the other benchmarks' set-up: no Wine server
is started first, nothing boots Wine's session for the command, the images
are real photos whose EXIF, XMP and maker notes the front end carries over,
and a run from cold (after an idle spell: no Wine server, no keeper) counts
as much as one right after another.  So every figure here is the median of
alternating pairs (A then B, then B then A, ...), printed with its spread
(the lowest and highest pair), and the warm and cold rounds are separate
figures.  Wall time is until the command exits; CPU time is the command's
own (its children's included) plus what the prefix's Wine server, its
services and the front end's keepers (with their spare hosts) spent
meanwhile: the whole machine's work for the command, without the other
programs that share the machine.

The photos are the real ones of Debian's `mate-backgrounds` (cameras'
EXIF with maker notes on some, XMP on others); every photo used gets the
EXIF and XMP of one with a camera's (exiftool -TagsFromFile), so that each
file carries a camera's metadata as a user's photos do.  Install them with
`apt-get install mate-backgrounds libimage-exiftool-perl`.

A JPEG output keeps about its input's quality, where `vips copy` writes
quality 75 (for a camera's photo, a file a sixth of the size, in about half
the encoding time): `vips copy` gets the quality of the file `waver apply`
wrote (as ImageMagick estimates it), so that both do the same work.

Figures (NAME: MEDIAN, then NAME_spread: LOW HIGH):
  jpeg_vs_vips_copy[_cold]     one photo, JPEG in and out, over `vips copy`
  tiff_vs_vips_copy[_cold]     the same photo as uncompressed TIFF, in and out
  png_vs_vips_avg[_cold]       the photo as PNG, over `vips avg` (a decode
                               alone: libvips' PNG writer runs on one core,
                               so a PNG `vips copy` flatters)
  jpeg_cpu_vs_vips_copy, tiff_cpu_vs_vips_copy
                               CPU time, as above, over `vips copy`'s
  jpeg_one_core_vs_vips_copy, tiff_one_core_vs_vips_copy
                               wall time with both on one core
                               (taskset -c 0)
  batch_vs_parallel_vips[_cold]  `waver apply --out-dir` over the 60
                               photos against one `vips copy` per file, as
                               many at once as there are cores
  batch_stripped_vs_parallel_vips  the same photos without metadata
  small_files_vs_parallel_vips the same over 1,000 small crops with their
                               metadata
  jpeg_seconds, vips_copy_seconds  the single JPEG's medians, in seconds

Usage: photo_bench.py FRONTEND [ROUNDS] [BATCH_FILES] [SMALL_FILES]
       (scripts/bench PhotoBench[:ROUNDS] runs it)
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from command_bench import POINTS, imagemagick, median, prefix_processes, stop_wine  # noqa: E402

PHOTOS = "/usr/share/backgrounds/mate"
TICK = os.sysconf("SC_CLK_TCK")


def real_photos():
    found = sorted(glob.glob(os.path.join(PHOTOS, "**", "*.jpg"), recursive=True))
    if not found:
        sys.exit("no photos in " + PHOTOS + ": apt-get install mate-backgrounds")
    return found


def camera_of(path):
    out = subprocess.run(["exiftool", "-s3", "-Make", path], capture_output=True, text=True)
    return out.stdout.strip()


def with_camera_metadata(src, dst, donor):
    """`src` written to `dst` carrying `donor`'s EXIF (maker notes
    included) and XMP."""
    if src != dst:
        subprocess.run(["cp", src, dst], check=True)
    if donor and donor != src:
        subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", "-TagsFromFile", donor,
                        "-exif:all", "-xmp:all", "-makernotes:all", dst], check=True)


def others_cpu_seconds():
    """CPU seconds spent so far by the processes that work for a command
    without being its children: the prefix's Wine processes (its server,
    its services, a kept host) and the front end's keepers, with the
    children they have reaped."""
    prefix = os.environ.get("WINEPREFIX", "")
    total = 0
    for pid in set(prefix_processes(prefix) + prefix_processes(prefix, keepers=True)):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICK


def run(cmd):
    """Wall and CPU seconds of one command."""
    others = others_cpu_seconds()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _pid, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd[:3])} failed ({proc.returncode}): {err.decode(errors='replace')}")
    # What the keeper's new spare host does after the command also counts:
    # it is started for the next command because of this one.
    time.sleep(0.3)
    cpu = usage.ru_utime + usage.ru_stime + max(0.0, others_cpu_seconds() - others)
    return wall, cpu


def pairs(rounds, a, b, cold=False):
    """The ratios a/b of wall and CPU time over alternating pairs; `cold`:
    Wine's server and the keepers are gone before each run of `a`."""
    walls, cpus = [], []
    for r in range(rounds):
        order = (a, b) if r % 2 == 0 else (b, a)
        t = {}
        for cmd in order:
            if cold and cmd is a:
                stop_wine()
            t[id(cmd)] = run(cmd)
        walls.append(t[id(a)][0] / t[id(b)][0])
        cpus.append(t[id(a)][1] / t[id(b)][1])
    return walls, cpus


def show(name, values):
    print(f"{name}: {median(values):.3f}")
    print(f"{name}_spread: {min(values):.3f} {max(values):.3f}")


def jpeg_quality(path):
    """The quality a JPEG was written at, as ImageMagick estimates it from
    its tables."""
    out = subprocess.run([imagemagick(), path, "-format", "%Q", "info:"], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip())


def apply_cmd(frontend, src, out):
    return [frontend, "apply", src, out, "--quiet", "--points", POINTS]


def single_photo_figures(frontend, tmp, photo, rounds):
    jpeg, tiff, png = (os.path.join(tmp, "one." + e) for e in ("jpg", "tif", "png"))
    subprocess.run(["cp", photo, jpeg], check=True)
    # Uncompressed, as `vips copy` writes it: a compressed input's output
    # keeps its compression, which `vips copy` drops.
    subprocess.run(["vips", "copy", jpeg, tiff], check=True)
    subprocess.run(["vips", "copy", jpeg, png], check=True)
    out = lambda e: os.path.join(tmp, "out." + e)  # noqa: E731
    copy = lambda e: os.path.join(tmp, "copy." + e)  # noqa: E731
    one_core = ["taskset", "-c", "0"]
    first = apply_cmd(frontend, jpeg, out("jpg"))
    run(first)  # the page cache and the prefix
    quality = jpeg_quality(out("jpg"))
    print(f"jpeg_quality: {quality}")
    cases = [("jpeg", first, ["vips", "copy", jpeg, copy("jpg") + f"[Q={quality}]"]),
             ("tiff", apply_cmd(frontend, tiff, out("tif")), ["vips", "copy", tiff, copy("tif")])]
    for name, a, b in cases:
        walls, cpus = pairs(rounds, a, b)
        show(f"{name}_vs_vips_copy", walls)
        show(f"{name}_cpu_vs_vips_copy", cpus)
        if name == "jpeg":
            print(f"jpeg_seconds: {median([run(a)[0] for _ in range(3)]):.3f}")
            print(f"vips_copy_seconds: {median([run(b)[0] for _ in range(3)]):.3f}")
        show(f"{name}_vs_vips_copy_cold", pairs(rounds, a, b, cold=True)[0])
        show(f"{name}_one_core_vs_vips_copy", pairs(rounds, one_core + a, one_core + b)[0])
    a, b = apply_cmd(frontend, png, out("png")), ["vips", "avg", png]
    show("png_vs_vips_avg", pairs(rounds, a, b)[0])
    show("png_vs_vips_avg_cold", pairs(rounds, a, b, cold=True)[0])


def parallel_vips(files, qualities, out_dir):
    """One `vips copy` per file, as many at once as there are cores, each
    JPEG at the quality given for it."""
    args = [v for f, q in zip(files, qualities) for v in (f, str(q))]
    return ["sh", "-c",
            'printf "%s\\0" "$@" | OUT="' + out_dir + '" xargs -0 -n 2 -P "$(nproc)" '
            'sh -c \'vips copy "$1" "$OUT/$(basename "$1")[Q=$2]"\' _',
            "sh"] + args


def batch_pair(frontend, tmp, name, files):
    """The batch and its baseline; the batch runs once first (the page
    cache, the prefix), and its outputs give the baseline's qualities."""
    outs = [os.path.join(tmp, name + "-waver"), os.path.join(tmp, name + "-vips")]
    for o in outs:
        os.makedirs(o, exist_ok=True)
    batch = [frontend, "apply", "--quiet", "--points", POINTS, "--out-dir", outs[0]] + files
    run(batch)
    qualities = [jpeg_quality(os.path.join(outs[0], os.path.basename(f))) for f in files]
    return batch, parallel_vips(files, qualities, outs[1])


def make_batch(tmp, photos, donors, count):
    """`count` distinct files from the photos: each a crop of its own size
    (so that no file is another's copy in the page cache or the decoder's
    work) at quality 90, carrying a camera's metadata; and the same pixels
    without metadata."""
    folder, bare = os.path.join(tmp, "batch"), os.path.join(tmp, "batch-bare")
    os.makedirs(folder)
    os.makedirs(bare)
    made, stripped = [], []
    for i in range(count):
        src = photos[i % len(photos)]
        w, h = (int(subprocess.run(["vipsheader", "-f", field, src], capture_output=True,
                                   text=True, check=True).stdout) for field in ("width", "height"))
        dst, plain = os.path.join(folder, f"p{i:03d}.jpg"), os.path.join(bare, f"p{i:03d}.jpg")
        subprocess.run(["vips", "crop", src, plain + "[Q=90,strip]", str(i % 7), str(i % 5),
                        str(w - 8 - i % 11), str(h - 8 - i % 13)], check=True)
        with_camera_metadata(plain, dst, donors[i % len(donors)])
        made.append(dst)
        stripped.append(plain)
    return made, stripped


def make_small(tmp, photos, donors, count):
    folder = os.path.join(tmp, "small")
    os.makedirs(folder)
    made = []
    for i in range(count):
        src = photos[i % len(photos)]
        dst = os.path.join(folder, f"s{i:04d}.jpg")
        subprocess.run(["vips", "crop", src, dst + "[Q=90,strip]", str(7 * i % 900),
                        str(5 * i % 700), "256", "192"], check=True)
        made.append(dst)
    # exiftool takes many files at once: far quicker than one call each.
    for k, donor in enumerate(donors):
        subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", "-TagsFromFile", donor,
                        "-exif:all", "-xmp:all", "-makernotes:all"] + made[k::len(donors)],
                       check=True)
    return made


def main():
    frontend = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    batch_files = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    small_files = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    photos = real_photos()
    donors = [p for p in photos if camera_of(p)]
    if not donors:
        sys.exit("none of the photos carries a camera's EXIF")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["WAVER_SETTINGS_FILE"] = os.path.join(tmp, "settings.bin")
        largest = max(donors, key=os.path.getsize)
        single = os.path.join(tmp, "photo.jpg")
        with_camera_metadata(largest, single, None)
        print(f"photo: {os.path.basename(largest)} ({camera_of(largest)})")
        single_photo_figures(frontend, tmp, single, rounds)
        if batch_files > 0:
            made, stripped = make_batch(tmp, photos, donors, batch_files)
            a, b = batch_pair(frontend, tmp, "batch", made)
            print(f"batch_files: {len(made)}")
            show("batch_vs_parallel_vips", pairs(rounds, a, b)[0])
            show("batch_vs_parallel_vips_cold", pairs(rounds, a, b, cold=True)[0])
            a, b = batch_pair(frontend, tmp, "bare", stripped)
            show("batch_stripped_vs_parallel_vips", pairs(rounds, a, b)[0])
        if small_files > 0:
            small = make_small(tmp, photos, donors, small_files)
            a, b = batch_pair(frontend, tmp, "small", small)
            print(f"small_files: {len(small)}")
            show("small_files_vs_parallel_vips", pairs(max(3, rounds // 2), a, b)[0])


if __name__ == "__main__":
    main()
