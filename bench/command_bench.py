#!/usr/bin/env python3
"""The whole `waver apply` command against libvips's own work on the same
files, measured in one run on a generated 6000 x 4000 RGB photo-like PNG
(smooth content plus noise) and on 60 generated photos.  Prints
`name: value` lines:

  apply_vs_vips_copy     wall time of `waver apply IN.png OUT.png --points ...`
                         over `vips copy IN.png OUT2.png` (the medians of the
                         rounds, taking turns at going first; PNG's `vips
                         copy` deflates on one core: apply_vs_decode_png is
                         the fair figure)
  apply_seconds, vips_copy_seconds  those two medians, in seconds
  apply_vs_decode_png    the same `waver apply` over `vips avg IN.png`, which
                         only decodes the file (it reads every pixel): what
                         the whole command costs beyond reading its input
  png_size_vs_libpng     the output's size over the same pixels written by
                         libpng at its defaults (zlib level 6, adaptive row
                         filters: ImageMagick's convert -quality 65)
  peak_memory_vs_image   the peak memory of the front end and the host
                         together (their proportional shares, with the
                         shared pixel files counted once) over the image's
                         bytes
  step_png_NAME_start, step_png_NAME_end
                         when each stage of a single PNG run (decode, filter,
                         encode, rename) began and ended, as fractions of the
                         run's total time
  step_png_host_hello    when the host greeted the front end, as a fraction
                         of the run (any other moment the front end reports
                         prints the same way)
  overlap_png_A_B        for the stages A and B (decode and filter, filter
                         and encode, decode and encode): the part of the
                         shorter one that runs while the other does, 0 when
                         they run one after the other, 1 when the shorter
                         one lies wholly inside the other
  apply_vs_vips_copy_jpeg  as apply_vs_vips_copy, for the image as JPEG, in
                         and out
  apply_vs_decode_jpeg   as apply_vs_decode_png, for the JPEG
  step_jpeg_*, overlap_jpeg_*  as the PNG ones, for a single JPEG run
  apply_vs_vips_copy_tiff  as apply_vs_vips_copy, for the image as
                         uncompressed TIFF, in and out
  png_batch_files        the number of photos in each batch
  png_batch_vs_vips_same_size  one `waver apply --out-dir` over the 60
                         photos as PNG files, writing PNG, against
                         `vips copy IN OUT.png[compression=6,filter=all]` of
                         the same files with one process per core (xargs -P):
                         libvips at the front end's zlib level (6) and, like
                         it, choosing each row's filter among all five, so
                         that both write files of about the same size.
                         The median of paired rounds, each round in turns,
                         with Wine's server running
  png_batch_vs_vips_copy the same batch against a plain `vips copy IN
                         OUT.png` per file, one process per core
  png_batch_size_vs_vips the batch's output bytes over those of the
                         same-size `vips copy`
  batch_files            the number of JPEG photos (the same as above)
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

The single-run stage figures replace the former `step_NAME` lines (each
stage's duration over the run's): the stages now overlap, so durations no
longer add up to the run, and a stage's start and end say where its time
went.  The front end reports, with WAVER_TIMINGS=1, `timing NAME: START END`
for a stage's span and `timing NAME: AT` for a moment, in seconds from the
run's start; a front end that reports each stage as one duration ran them
one after another, so such durations are laid end to end from the start.

These images are synthetic and carry no metadata, and the run starts with
Wine's server running: bench/photo_bench.py (scripts/bench PhotoBench)
measures what users run, on real photos from cold and warm.

The 60 photos are generated once, as JPEG and as PNG of the same pixels,
and every batch round runs on the same distinct files.

Usage: command_bench.py FRONTEND [ROUNDS] [BATCH_FILES]
       (scripts/bench CommandBench[:ROUNDS] runs it)
"""
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 6000, 4000
# The curve every run applies.
POINTS = "0,1 24,32 -24,96 0,128"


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


def pipes_of(pid):
    """The pipes a process holds open, by their inode."""
    found = set()
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{name}")
            except OSError:
                continue
            if target.startswith("pipe:["):
                found.add(target)
    except OSError:
        pass
    return found


def run_processes(pid):
    """The front end and the Windows hosts of a run: Wine's own services,
    which the host's first start leaves running for the prefix, are not the
    run's; its hosts are, the ones it started and one it took over from the
    last command's keeper (a keeper's child, found by the pipes the front
    end holds to it).  A keeper's spare host, started for the next command,
    is not the run's."""
    mine = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if p == pid or b"waverhost.exe" in cmdline:
            mine.append(p)
    pipes = pipes_of(pid)
    if pipes:
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in mine:
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if b"waverhost.exe" not in f.read():
                        continue
            except OSError:
                continue
            if pipes & pipes_of(int(name)):
                mine.append(int(name))
    return mine


SHARED_PREFIX = "/dev/shm/waver-"


def run_memory(pids):
    """The memory the processes hold: their proportional share of what
    they map, except the pixels they exchange through shared files, which
    count once each at the size the file holds in memory.  A page that the
    host maps while it is being counted would otherwise be counted whole in
    one process and in part again in the other; and a shared file's pages
    stay in memory whoever maps them.

    A mapping that changes while smaps is read (a malloc arena that grows
    or shrinks) can be listed again, from its start or from inside it: the
    kernel resumes the listing by address.  Only the first listing of an
    address range counts; counting the repeats made single readings of
    three to six times the image, at random."""
    total, files = 0, {}
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps") as f:
                skip, counted_to = True, 0
                for line in f:
                    head = line.split(" ", 1)[0]
                    if line[0] in "0123456789abcdef" and "-" in head:
                        start, end = (int(x, 16) for x in head.split("-"))
                        skip = SHARED_PREFIX in line or start < counted_to
                        counted_to = max(counted_to, end)
                    elif line.startswith("Pss:") and not skip:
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


def turns(rounds, count):
    """The order of each round's commands: round r starts with command r
    (modulo their number), so that none always follows another."""
    return [[(r + k) % count for k in range(count)] for r in range(rounds)]


def best_of(rounds, commands, watch_first=False):
    """Median times of the commands, taking turns at going first (the best
    of a few runs flatters: it keeps the one run that met an idle machine),
    and the peak memory of the first command's runs when watch_first is
    set."""
    times, peak = [[] for _ in commands], 0
    for order in turns(rounds, len(commands)):
        for i in order:
            t, p = timed(commands[i], watch_memory=watch_first and i == 0)
            times[i].append(t)
            peak = max(peak, p)
    return [median(t) for t in times], peak


def imagemagick():
    """ImageMagick's command by its own name: `convert` on PATH may be
    another program (GraphicsMagick's, or a stand-in)."""
    for name in ("magick", "convert-im6.q16", "convert-im7.q16"):
        for folder in os.environ.get("PATH", "").split(":"):
            if folder and os.access(os.path.join(folder, name), os.X_OK):
                return name
    sys.exit("ImageMagick is not installed (apt-get install imagemagick)")


STAGES = ("decode", "filter", "encode", "rename")
OVERLAPS = (("decode", "filter"), ("filter", "encode"), ("decode", "encode"))


def parse_timings(err):
    """The stages' spans and the moments from the front end's timing lines:
    `timing NAME: START END` is a span and `timing NAME: AT` a moment, in
    seconds from the run's start.  A stage given as one number is a
    duration, from a front end that ran the stages one after another: such
    stages are laid end to end from the start, in the order printed."""
    spans, moments, laid = {}, {}, 0.0
    for line in err.splitlines():
        if not line.startswith("timing "):
            continue
        name, values = line[len("timing "):].split(": ", 1)
        numbers = [float(v) for v in values.split()]
        if len(numbers) == 2:
            spans[name] = (numbers[0], numbers[1])
        elif name in STAGES:
            spans[name] = (laid, laid + numbers[0])
            laid += numbers[0]
        else:
            moments[name] = numbers[0]
    return spans, moments


def overlap(a, b):
    """The part of the shorter span that lies within the other: 0 for spans
    one after the other (or an empty one), 1 for one inside the other."""
    shorter = min(a[1] - a[0], b[1] - b[0])
    if shorter <= 0:
        return 0.0
    return max(0.0, min(a[1], b[1]) - max(a[0], b[0])) / shorter


def step_figures(label, apply_cmd):
    """Runs the command once with timings on and prints where its stages
    began and ended, its moments and its stages' overlaps, as fractions of
    the run's total."""
    env = dict(os.environ, WAVER_TIMINGS="1")
    err = subprocess.run(apply_cmd, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=True).stderr.decode()
    spans, moments = parse_timings(err)
    if "total" not in moments:
        sys.exit(f"{apply_cmd[0]} printed no total time with WAVER_TIMINGS=1: {err}")
    total = moments.pop("total")
    for name in STAGES:
        if name in spans:
            start, end = spans[name]
            print(f"step_{label}_{name}_start: {start / total:.3f}")
            print(f"step_{label}_{name}_end: {end / total:.3f}")
    for name, at in moments.items():
        print(f"step_{label}_{name}: {at / total:.3f}")
    for a, b in OVERLAPS:
        if a in spans and b in spans:
            print(f"overlap_{label}_{a}_{b}: {overlap(spans[a], spans[b]):.3f}")


def make_photos(folder, count):
    """Distinct photo-like images of 2 to 12 megapixels, of a few sizes and
    shapes: each its own gradients and noise, so that no file is another's
    copy in the page cache or the decoder's work.  Each is written twice,
    as a JPEG and as a PNG of the same pixels; returns the two lists."""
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
           "vips copy {t}/p.v {jpeg}[Q=85] && "
           "vips copy {t}/p.v {png} && "
           "rm -rf {t}")
    jpeg_folder, png_folder = os.path.join(folder, "jpeg"), os.path.join(folder, "png")
    os.makedirs(jpeg_folder)
    os.makedirs(png_folder)

    def make(i):
        w, h = sizes[i % len(sizes)]
        work = os.path.join(folder, f"work{i:03d}")
        os.makedirs(work)
        subprocess.run(cmd.format(t=work, w=w, h=h, a=0.01 + 0.001 * i, b=0.03 - 0.0003 * i,
                                  c=3 * i, i=i + 1,
                                  jpeg=os.path.join(jpeg_folder, f"p{i:03d}.jpg"),
                                  png=os.path.join(png_folder, f"p{i:03d}.png")),
                       shell=True, check=True)

    # A few at once: the PNG encoder runs on one core, and the machine is
    # shared.
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        list(pool.map(make, range(count)))
    return ([os.path.join(jpeg_folder, f) for f in sorted(os.listdir(jpeg_folder))],
            [os.path.join(png_folder, f) for f in sorted(os.listdir(png_folder))])


def parallel_vips(photos, out_dir, options=""):
    """`vips copy` of each photo into out_dir under its own name, with the
    given save options, one process per core."""
    return ["sh", "-c",
            'printf "%s\\0" "$@" | xargs -0 -P "$(nproc)" -I{} '
            'sh -c \'vips copy "$1" "$2/$(basename "$1")' + options + '"\' _ {} "' + out_dir + '"',
            "sh"] + photos


def batch_figure(frontend, tmp, photos, rounds):
    """The batch against one `vips copy` per file, as many at once as there
    are cores: the median of paired rounds, each pair in turns, with Wine's
    server running (warm) and with no Wine process running (cold)."""
    out_a, out_b = os.path.join(tmp, "batch-a"), os.path.join(tmp, "batch-b")
    os.makedirs(out_a)
    os.makedirs(out_b)
    waver = [frontend, "apply", "--quiet", "--points", POINTS, "--out-dir", out_a] + photos
    vips = parallel_vips(photos, out_b)
    timed(waver)  # the files into the page cache, Wine started
    warm, cold = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a, b = timed(waver)[0], timed(vips)[0]
        else:
            b, a = timed(vips)[0], timed(waver)[0]
        warm.append(a / b)
        if r % 2 == 0:
            b = timed(vips)[0]
            stop_wine()
            a = timed(waver)[0]
        else:
            stop_wine()
            a = timed(waver)[0]
            b = timed(vips)[0]
        cold.append(a / b)
    print(f"batch_files: {len(photos)}")
    print(f"batch_vs_parallel_vips: {median(warm):.3f}")
    print(f"batch_vs_parallel_vips_cold: {median(cold):.3f}")
    # The server the other figures expect.
    subprocess.Popen(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def png_batch_figure(frontend, tmp, photos, rounds):
    """The batch of PNG photos to PNG against libvips writing them at the
    front end's compression and against its plain `vips copy`, one process
    per core: the median of paired rounds, the three commands of a round in
    turns, with Wine's server running."""
    outs = [os.path.join(tmp, n) for n in ("png-batch-waver", "png-batch-same", "png-batch-copy")]
    for o in outs:
        os.makedirs(o)
    commands = [[frontend, "apply", "--quiet", "--points", POINTS, "--out-dir", outs[0]] + photos,
                parallel_vips(photos, outs[1], "[compression=6,filter=all]"),
                parallel_vips(photos, outs[2])]
    timed(commands[0])  # the files into the page cache, Wine's server warm
    same, copy = [], []
    for order in turns(rounds, len(commands)):
        t = [0.0] * len(commands)
        for i in order:
            t[i] = timed(commands[i])[0]
        same.append(t[0] / t[1])
        copy.append(t[0] / t[2])
    sizes = [sum(os.path.getsize(os.path.join(o, f)) for f in os.listdir(o)) for o in outs]
    print(f"png_batch_files: {len(photos)}")
    print(f"png_batch_vs_vips_same_size: {median(same):.3f}")
    print(f"png_batch_vs_vips_copy: {median(copy):.3f}")
    print(f"png_batch_size_vs_vips: {sizes[0] / sizes[1]:.3f}")


def prefix_processes(prefix, keepers=False):
    """This user's Wine programs (run by Wine's loader) in the prefix, by
    their environment: not the shells and the display that share it.  With
    `keepers`, the front end's keepers of hosts for the next command
    instead (`waver-keeper ...`)."""
    mine, key = [], ("WINEPREFIX=" + prefix).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if keepers:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if not f.read().split(b"\0")[0].endswith(b"/waver-keeper"):
                        continue
            elif not os.path.basename(os.readlink(f"/proc/{name}/exe")).startswith("wine"):
                continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if key in f.read().split(b"\0"):
                    mine.append(int(name))
        except OSError:
            continue
    return mine


def stop_wine():
    """Ends the prefix's Wine server and waits until it has gone.  The
    front end's keepers go first (each ends its host as it goes), so that
    none starts Wine again.  Killing the server leaves the session's own
    programs (services.exe, plugplay, winedevice) behind, blocked for good
    on the gone server's pipes: they are ended too, so that no Wine process
    of the prefix runs."""
    prefix = os.environ.get("WINEPREFIX")
    if prefix:
        keepers = prefix_processes(prefix, keepers=True)
        for pid in keepers:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        while keepers and time.monotonic() < deadline:
            keepers = [p for p in keepers if os.path.exists(f"/proc/{p}")]
            time.sleep(0.02)
    subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if prefix:
        for pid in prefix_processes(prefix):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def small_image_figures(frontend, tmp, rounds):
    small, out, copy = (os.path.join(tmp, n) for n in ("small.png", "small-out.png",
                                                       "small-copy.png"))
    subprocess.run(["vips", "crop", os.path.join(tmp, "in.png"), small, "0", "0", "64", "64"],
                   check=True)
    apply_cmd = [frontend, "apply", small, out, "--quiet", "--points", POINTS]
    cold, warm = [], []
    for _ in range(rounds):
        stop_wine()
        base = timed(["vips", "copy", small, copy])[0]
        cold.append(timed(apply_cmd)[0] / base)
        base = timed(["vips", "copy", small, copy])[0]
        warm.append(timed(apply_cmd)[0] / base)
    print(f"small_image_cold: {median(cold):.2f}")
    print(f"small_image_warm: {median(warm):.2f}")


def single_image_figures(frontend, tmp, rounds):
    """The figures of the one large image: PNG, JPEG and TIFF runs, each
    against libvips copying the same file and, for PNG and JPEG, against
    libvips only decoding it."""
    src = os.path.join(tmp, "in.png")
    out, copy, ref = (os.path.join(tmp, n) for n in ("out.png", "copy.png", "ref.png"))
    apply_cmd = [frontend, "apply", src, out, "--quiet", "--points", POINTS]
    timed(apply_cmd)  # warm: Wine's first start, the page cache
    (best_apply, best_copy, best_decode), peak = best_of(
        rounds, [apply_cmd, ["vips", "copy", src, copy], ["vips", "avg", src]], watch_first=True)
    # ImageMagick's -quality 65 is zlib level 6 with the adaptive row
    # filter: libpng's own default writer (its default, 75, is level 7).
    subprocess.run([imagemagick(), out, "-quality", "65", ref], check=True)
    image_bytes = WIDTH * HEIGHT * 3
    print(f"apply_seconds: {best_apply:.3f}")
    print(f"vips_copy_seconds: {best_copy:.3f}")
    print(f"apply_vs_vips_copy: {best_apply / best_copy:.3f}")
    print(f"apply_vs_decode_png: {best_apply / best_decode:.3f}")
    print(f"png_size_vs_libpng: {os.path.getsize(out) / os.path.getsize(ref):.3f}")
    print(f"peak_memory_vs_image: {peak / image_bytes:.3f}")
    step_figures("png", apply_cmd)

    jpeg, jpeg_out, jpeg_copy = (os.path.join(tmp, n) for n in ("in.jpg", "out.jpg", "copy.jpg"))
    subprocess.run(["vips", "copy", src, jpeg], check=True)
    jpeg_apply = [frontend, "apply", jpeg, jpeg_out, "--quiet", "--points", POINTS]
    (a, b, d), _peak = best_of(rounds, [jpeg_apply, ["vips", "copy", jpeg, jpeg_copy],
                                        ["vips", "avg", jpeg]])
    print(f"apply_vs_vips_copy_jpeg: {a / b:.3f}")
    print(f"apply_vs_decode_jpeg: {a / d:.3f}")
    step_figures("jpeg", jpeg_apply)

    tiff, tiff_out, tiff_copy = (os.path.join(tmp, n) for n in ("in.tif", "out.tif", "copy.tif"))
    subprocess.run(["vips", "copy", src, tiff], check=True)
    (a, b), _peak = best_of(rounds, [[frontend, "apply", tiff, tiff_out, "--quiet", "--points",
                                      POINTS], ["vips", "copy", tiff, tiff_copy]])
    print(f"apply_vs_vips_copy_tiff: {a / b:.3f}")


def main():
    frontend = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    batch_files = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    with tempfile.TemporaryDirectory() as tmp:
        make_image(os.path.join(tmp, "in.png"))
        os.environ["WAVER_SETTINGS_FILE"] = os.path.join(tmp, "settings.bin")
        single_image_figures(frontend, tmp, rounds)
        if batch_files > 0:
            jpeg_photos, png_photos = make_photos(os.path.join(tmp, "photos"), batch_files)
            png_batch_figure(frontend, tmp, png_photos, rounds)
            # This one stops Wine's server for its cold rounds, then starts
            # it again.
            batch_figure(frontend, tmp, jpeg_photos, rounds)
        # Last: it stops the Wine server the other figures found running.
        small_image_figures(frontend, tmp, max(rounds, 5))


if __name__ == "__main__":
    main()
