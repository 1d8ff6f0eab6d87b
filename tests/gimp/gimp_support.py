"""What the GIMP plug-in's tests share: a private GIMP (its own HOME, with
the plug-in installed there by `./waver gimp install`), test images, the
reference runs of `./waver apply`, raw pixel comparisons, and batch
commands for either GIMP: Script-Fu for GIMP 2.10, the Python job
gimp3_job.py for GIMP 3, both made from one description of a command."""
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

GIMP_WAIT = 120  # seconds a GIMP start with its batch may take at most


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def write_png(path, width, height, channels, seed):
    """A deterministic picture: smooth gradients with noise on top, and an
    alpha (where there is one) that runs through every level, 0 included."""
    rng = random.Random(seed)
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            px = [(x * 5 + y * 3 + c * 70 + rng.randrange(24)) & 255 for c in range(channels)]
            if channels in (2, 4):
                px[-1] = (x * 7 + y * 11) & 255
            row += bytes(px)
        rows.append(bytes(row))
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows))))
        f.write(chunk(b"IEND", b""))


def pixels(path):
    """(width, height, bands, raw bytes) of an image file, read by libvips."""
    header = subprocess.run(["vipsheader", "-a", path], capture_output=True, text=True,
                            check=True).stdout
    field = dict(line.split(": ", 1) for line in header.splitlines() if ": " in line)
    raw = path + ".raw"
    subprocess.run(["vips", "rawsave", path, raw], check=True)
    with open(raw, "rb") as f:
        data = f.read()
    os.remove(raw)
    return int(field["width"]), int(field["height"]), int(field["bands"]), data


def first_difference(a, b):
    if a[:3] != b[:3]:
        return f"sizes differ: {a[:3]} against {b[:3]}"
    for i, (x, y) in enumerate(zip(a[3], b[3])):
        if x != y:
            pixel = i // a[2]
            return (f"pixel {pixel % a[0]},{pixel // a[0]} band {i % a[2]}: {x} against {y}")
    return None


# Loading, saving (every pixel as it is, the colours of transparent ones
# too), and the selection as GIMP keeps it: saved to a channel, exported,
# with the drawable's offsets beside it.
SCHEME_HELPERS = """
(define (waver-load path) (car (gimp-file-load RUN-NONINTERACTIVE path path)))
(define (waver-layer img) (car (gimp-image-get-active-drawable img)))
(define (waver-bottom-layer img)
  (let ((layers (gimp-image-get-layers img))) (vector-ref (cadr layers) (- (car layers) 1))))
(define (waver-open-image) (vector-ref (cadr (gimp-image-list)) 0))
(define (waver-save img drw path)
  (file-png-save2 RUN-NONINTERACTIVE img drw path path 0 1 0 0 0 0 0 0 1))
(define (waver-info path)
  (let ((info (gimp-procedural-db-proc-info "plug-in-waver"))
        (port (open-output-file path)))
    (display (list-ref info 2) port) (newline port)
    (display (list-ref info 3) port) (newline port)
    (display (list-ref info 4) port) (newline port)
    (close-output-port port)))
(define (waver-mark path)
  (let ((port (open-output-file path))) (display "ok" port) (close-output-port port)))
(define (waver-add-group img)
  (let ((group (car (gimp-layer-group-new img))))
    (gimp-image-insert-layer img group 0 0)
    group))
(define (waver-save-selection img drw path)
  (let ((channel (car (gimp-selection-save img)))
        (off (gimp-drawable-offsets drw))
        (port (open-output-file (string-append path ".offsets"))))
    (waver-save img channel path)
    (gimp-image-remove-channel img channel)
    (display (car off) port) (display " " port) (display (cadr off) port)
    (close-output-port port)))
"""


def drawable_levels(selection, width, height):
    """The saved selection (levels over the canvas, its size, the drawable's
    offsets) in the drawable's pixels, 0 beyond the canvas, rows of levels."""
    path, levels, cw, ch, ox, oy = selection
    return [[levels[(y + oy) * cw + x + ox] if 0 <= y + oy < ch and 0 <= x + ox < cw else 0
             for x in range(width)] for y in range(height)]


def selection_mask(selection, width, height, support=False):
    """The saved selection in the drawable's pixels as an ASCII PGM for
    --mask; with `support`, every level above 0 as 255."""
    rows = [" ".join(str(255 if support and v else v) for v in row)
            for row in drawable_levels(selection, width, height)]
    mask = selection[0] + (".support.pgm" if support else ".pgm")
    with open(mask, "w") as f:
        f.write(f"P2 {width} {height} 255\n" + "\n".join(rows) + "\n")
    return mask


def same_selection(a, b):
    return a[1:] == b[1:]


HERE = os.path.dirname(os.path.abspath(__file__))

# Each table step as Script-Fu, on img and drw.
SCHEME_STEPS = {
    "select-rectangle": "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE {} {} {} {})",
    "select-ellipse": "(gimp-image-select-ellipse img CHANNEL-OP-REPLACE {} {} {} {})",
    "feather": "(gimp-selection-feather img {})",
    "select-all": "(gimp-selection-all img)",
    "offsets": "(gimp-layer-set-offsets drw {} {})",
    "resize": "(gimp-image-resize img {} {} {} {})",
    "precision": "(gimp-image-convert-precision img PRECISION-{}-GAMMA)",
    "indexed": "(gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 "
               "FALSE FALSE \"\")",
}


def scheme_steps(steps):
    return " ".join(SCHEME_STEPS[s[0]].format(*[str(a).upper() for a in s[1:]]) for s in steps)


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Gimp:
    """A GIMP of the test's own: HOME is a folder of the test, the plug-in
    is installed there by the user's command, and its settings and shared
    pixel files go to folders of the test too."""

    def __init__(self, repo, build, version="2.10"):
        self.repo, self.build, self.version = repo, build, version
        self.folder = tempfile.mkdtemp(prefix="waver-gimp-test-")
        self.home = self.path("home")
        self.shm = self.path("shm")
        os.makedirs(self.home)
        os.makedirs(self.shm)
        run = subprocess.run([os.path.join(repo, "waver"), "gimp", "install"], env=self.env(),
                             capture_output=True, text=True, timeout=600)
        self.gimp_folder = os.path.join(self.home, ".config/GIMP", version)
        self.plugin = os.path.join(self.gimp_folder, "plug-ins/waver/waver")
        check(run.returncode == 0 and os.access(self.plugin, os.X_OK),
              f"./waver gimp install did not install the plug-in: {run.stderr}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def env(self, **extra):
        e = dict(os.environ, HOME=self.home, WAVER_BUILD=self.build,
                 WAVER_SETTINGS_FILE=self.path("gimp-settings.bin"), WAVER_SHM_DIR=self.shm)
        e.pop("XDG_CONFIG_HOME", None)
        e.pop("GIMP2_DIRECTORY", None)
        e.pop("GIMP3_DIRECTORY", None)
        e.update(extra)
        return e

    def batch(self, commands, env=None, display=None):
        """Runs GIMP once with each command as a batch command of its own
        (one that fails does not stop the next, and none sees another's
        definitions), without a display or, given one, with its user
        interface there; returns its error output."""
        assert self.version == "2.10", "Script-Fu batches are GIMP 2.10's"
        if display:
            cmd = ["gimp-2.10", "--no-splash", "-d", "-f"]
        else:
            cmd = ["gimp-console-2.10", "-i", "-d", "-f"]
        for c in commands:
            cmd += ["-b", f"(begin {SCHEME_HELPERS} {c})"]
        cmd += ["-b", "(gimp-quit 0)"]
        run = subprocess.run(cmd, env=env or self.env(), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=GIMP_WAIT)
        return run.stderr

    def run_commands(self, commands, env=None, gui=False, timeout=GIMP_WAIT, abort=None):
        """Runs the commands (see gimp3_job.py) in one GIMP start without a
        display (with `gui`, GIMP 3 with its windows on the DISPLAY of
        `env`): {name: {"status", "error"}} and GIMP's error output.  GIMP
        2.10 reports a failure only on its error output, which is then the
        command's "error"."""
        if self.version == "2.10":
            return self.run_scheme(commands, env)
        job = self.path(f"job-{len(os.listdir(self.folder))}.json")
        with open(job, "w") as f:
            json.dump(commands, f)
        program = ["gimp-3.0", "--no-splash"] if gui else ["gimp-console-3.0", "-i"]
        # GIMP and its plug-ins in a process group of their own, ended
        # together when the run takes too long or `abort` is set.
        process = subprocess.Popen(
            program + ["-d", "-f", "--quit", "--batch-interpreter=python-fu-eval",
                       "-b", f"exec(open({os.path.join(HERE, 'gimp3_job.py')!r}).read())"],
            env=dict(env or self.env(), WAVER_GIMP_JOB=job), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(job + ".err", "w"), start_new_session=True)
        deadline = time.time() + timeout
        while process.poll() is None:
            if time.time() > deadline or (abort and abort.is_set()):
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                break
            time.sleep(0.1)
        with open(job + ".err") as f:
            err = f.read()
        results = {}
        if os.path.exists(job + ".result"):
            with open(job + ".result") as f:
                results = json.load(f)
        return results, err

    def run_scheme(self, commands, env):
        """Each command as two batch commands: the first ends where the
        plug-in fails, the second saves the image it left open."""
        batch, marks = [], {}
        folder = tempfile.mkdtemp(dir=self.folder, prefix="marks-")
        for c in commands:
            p = scheme_string
            mark = os.path.join(folder, f"{len(marks)}.ok")
            marks[c["name"]] = mark
            if c.get("info"):
                batch.append(f"(waver-info {p(c['info'])}) (waver-mark {p(mark)})")
                continue
            dumps = (f"(waver-save-selection img drw {p(c['selection'])})"
                     if c.get("selection") else "")
            target = {"layer": "drw", "group": "(waver-add-group img)"}[c.get("target", "layer")]
            points = c.get("points", "")
            batch.append(f"(let* ((img (waver-load {p(c['load'])})) (drw (waver-layer img))) "
                         f"{scheme_steps(c.get('steps', []))} {dumps} "
                         f"(plug-in-waver RUN-{c.get('mode', 'NONINTERACTIVE').replace('_', '-')} "
                         f"img {target} {p(points)} {p(c.get('edge', ''))}) "
                         f"(waver-mark {p(mark)}))")
            after = (f"(waver-save-selection img drw {p(c['selection'] + '.after')})"
                     if c.get("selection") else "")
            save = f"(waver-save img drw {p(c['save'])})" if c.get("save") else ""
            # The group the run was given is the active layer now.
            layer = "waver-bottom-layer" if c.get("target") == "group" else "waver-layer"
            batch.append(f"(let* ((img (waver-open-image)) (drw ({layer} img))) "
                         f"{scheme_steps(c.get('after', []))} {save} {after} "
                         f"(gimp-image-delete img))")
        err = self.batch(batch, env=env)
        results = {name: {"status": "success", "error": ""} if os.path.exists(mark)
                   else {"status": "failed", "error": err} for name, mark in marks.items()}
        return results, err

    def layer_pixels(self, path):
        """(width, height, bands, bytes) of a layer a command saved."""
        if self.version == "2.10":
            return pixels(path)
        with open(path + ".size") as f:
            w, h, bands = map(int, f.read().split())
        with open(path, "rb") as f:
            return w, h, bands, f.read()

    def selection(self, path):
        """(path, levels over the canvas, canvas width and height, the
        drawable's offsets) of a selection a command saved."""
        with open(path + ".offsets") as f:
            numbers = list(map(int, f.read().split()))
        if self.version == "2.10":
            cw, ch, _, levels = pixels(path)
            if len(levels) == 2 * cw * ch:  # a 16-bit image's selection: to 8 bits, rounded
                levels = bytes((int.from_bytes(levels[i:i + 2], sys.byteorder) * 2 + 257) // 514
                               for i in range(0, len(levels), 2))
        else:
            cw, ch = numbers[2:4]
            with open(path, "rb") as f:
                levels = f.read()
        return (path, levels, cw, ch, numbers[0], numbers[1])

    def reference(self, source, output, *options):
        """`./waver apply` of the same file, with a settings file of its own."""
        run = subprocess.run([os.path.join(self.repo, "waver"), "apply", source, output,
                              *options, "--quiet"],
                             env=self.env(WAVER_SETTINGS_FILE=self.path("ref-settings.bin")),
                             capture_output=True, text=True, timeout=120)
        check(run.returncode == 0, f"waver apply {' '.join(options)} failed: {run.stderr}")

    def shared_files_left(self):
        """What is in the shared folder: the runs' folders and their files."""
        left = []
        for folder, dirs, files in os.walk(self.shm):
            left += [os.path.relpath(os.path.join(folder, n), self.shm) for n in dirs + files]
        return left

    def shared_pixel_files(self):
        return [p for p in self.shared_files_left()
                if os.path.isfile(os.path.join(self.shm, p))]

    def uninstall(self):
        run = subprocess.run([os.path.join(self.repo, "waver"), "gimp", "uninstall"],
                             env=self.env(), capture_output=True, text=True, timeout=60)
        check(run.returncode == 0 and not os.path.exists(self.plugin),
              f"./waver gimp uninstall left the plug-in: {run.stderr}")

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)
