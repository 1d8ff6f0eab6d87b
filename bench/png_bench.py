#!/usr/bin/env python3
"""The front end's PNG writer against libvips's, on a batch of photo-like
PNGs (PNG in and out), measured in one run.  Prints `name: value` lines:

  batch_vs_parallel_vips_filtered  one `waver apply --out-dir` over the
                         files against `vips copy IN OUT.png[compression=6,
                         filter=all]` per file, one process per core (xargs
                         -P): wall time, the median of paired rounds
  batch_vs_parallel_vips the same against a plain `vips copy IN OUT.png`
  batch_cpu_per_image_*  CPU seconds per image of the three (all processes)
  writer_cpu_per_image   CPU seconds of WritePng alone per image (the
                         PngWriterBench program, median of its rounds),
                         averaged over the files
  vips_copy_cpu_per_image, vips_copy_filtered_cpu_per_image  one `vips
                         copy` at a time, CPU seconds per image
  png_size_vs_libpng     the batch's output bytes over the same pixels
                         written by libpng at its defaults (zlib level 6,
                         adaptive row filters: ImageMagick's -quality 65)

Usage: png_bench.py FRONTEND_BUILD [ROUNDS] [FILES]
       (with scripts/env.sh sourced and a Wine server started)
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_bench  # noqa: E402  (its photo maker)

POINTS = "0,1 24,32 -24,96 0,128"


def timed(cmd):
    """Wall seconds and CPU seconds (the command and all it waited for)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def parallel_vips(photos, out, suffix):
    return ["sh", "-c",
            'printf "%s\\0" "$@" | xargs -0 -P "$(nproc)" -I{} '
            'sh -c \'vips copy "$1" "$2/$(basename "$1")' + suffix + '"\' _ {} "' + out + '"',
            "sh"] + photos


def main():
    frontend = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    with tempfile.TemporaryDirectory() as tmp:
        jpegs = command_bench.make_photos(os.path.join(tmp, "jpeg"), count)
        os.makedirs(os.path.join(tmp, "png"))
        photos = []
        for j in jpegs:
            p = os.path.join(tmp, "png", os.path.basename(j)[:-4] + ".png")
            subprocess.run(["vips", "copy", j, p], check=True)
            photos.append(p)
        outs = {k: os.path.join(tmp, k) for k in ("waver", "vips", "vips-filtered")}
        for o in outs.values():
            os.makedirs(o)
        cmds = {
            "waver": [os.path.join(frontend, "waver"), "apply", "--quiet", "--points", POINTS,
                      "--out-dir", outs["waver"]] + photos,
            "vips": parallel_vips(photos, outs["vips"], ""),
            "vips-filtered": parallel_vips(photos, outs["vips-filtered"], "[compression=6,filter=all]"),
        }
        timed(cmds["waver"])  # the files into the page cache, Wine started
        walls = {k: [] for k in cmds}
        cpus = {k: [] for k in cmds}
        order = list(cmds)
        for r in range(rounds):
            # Each round in another order, so that none always follows another.
            for k in order[r % 3:] + order[:r % 3]:
                w, c = timed(cmds[k])
                walls[k].append(w)
                cpus[k].append(c)
        ratio = lambda k: statistics.median(a / b for a, b in zip(walls["waver"], walls[k]))
        print(f"batch_files: {len(photos)}")
        print(f"batch_vs_parallel_vips_filtered: {ratio('vips-filtered'):.3f}")
        print(f"batch_vs_parallel_vips: {ratio('vips'):.3f}")
        for k in cmds:
            print(f"batch_cpu_per_image_{k.replace('-', '_')}: {statistics.median(cpus[k]) / len(photos):.3f}")

        # The writer alone, and one vips copy at a time, on a few files.
        sample = photos[:5]
        bench = subprocess.run([os.path.join(frontend, "PngWriterBench"), "3"] + sample,
                               check=True, capture_output=True, text=True).stdout.split("\n")
        writer = [float(line.split()[2]) for line in bench if "cpu_seconds" in line]
        print(f"writer_cpu_per_image: {sum(writer) / len(writer):.3f}")
        for name, suffix in (("vips_copy", ""), ("vips_copy_filtered", "[compression=6,filter=all]")):
            cpu = [min(timed(["vips", "copy", p, os.path.join(tmp, "one.png") + suffix])[1]
                       for _ in range(2)) for p in sample]
            print(f"{name}_cpu_per_image: {sum(cpu) / len(cpu):.3f}")

        ours = ref = 0
        for p in photos[:5]:
            out = os.path.join(outs["waver"], os.path.basename(p))
            subprocess.run([command_bench.imagemagick(), out, "-quality", "65", os.path.join(tmp, "ref.png")], check=True)
            ours += os.path.getsize(out)
            ref += os.path.getsize(os.path.join(tmp, "ref.png"))
        print(f"png_size_vs_libpng: {ours / ref:.3f}")


if __name__ == "__main__":
    main()
