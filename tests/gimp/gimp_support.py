"""What the GIMP plug-in's tests share: a private GIMP (its own HOME, with
the plug-in installed there by `./waver gimp install`), test images, the
reference runs of `./waver apply`, and raw pixel comparisons."""
import os
import random
import shutil
import struct
import subprocess
import tempfile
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
(define (waver-open-image) (vector-ref (cadr (gimp-image-list)) 0))
(define (waver-save img drw path)
  (file-png-save2 RUN-NONINTERACTIVE img drw path path 0 1 0 0 0 0 0 0 1))
(define (waver-save-selection img drw path)
  (let ((channel (car (gimp-selection-save img)))
        (off (gimp-drawable-offsets drw))
        (port (open-output-file (string-append path ".offsets"))))
    (waver-save img channel path)
    (gimp-image-remove-channel img channel)
    (display (car off) port) (display " " port) (display (cadr off) port)
    (close-output-port port)))
"""


def selection_mask(path, width, height):
    """The saved selection in the drawable's pixels, 0 beyond the canvas,
    as an ASCII PGM for --mask."""
    with open(path + ".offsets") as f:
        ox, oy = map(int, f.read().split())
    cw, ch, _, levels = pixels(path)
    rows = []
    for y in range(height):
        cy = y + oy
        rows.append(" ".join(str(levels[cy * cw + x + ox]) if 0 <= cy < ch and 0 <= x + ox < cw
                             else "0" for x in range(width)))
    mask = path + ".pgm"
    with open(mask, "w") as f:
        f.write(f"P2 {width} {height} 255\n" + "\n".join(rows) + "\n")
    return mask


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Gimp:
    """A GIMP of the test's own: HOME is a folder of the test, the plug-in
    is installed there by the user's command, and its settings and shared
    pixel files go to folders of the test too."""

    def __init__(self, repo, build):
        self.repo, self.build = repo, build
        self.folder = tempfile.mkdtemp(prefix="waver-gimp-test-")
        self.home = self.path("home")
        self.shm = self.path("shm")
        os.makedirs(self.home)
        os.makedirs(self.shm)
        run = subprocess.run([os.path.join(repo, "waver"), "gimp", "install"], env=self.env(),
                             capture_output=True, text=True, timeout=600)
        self.plugin = os.path.join(self.home, ".config/GIMP/2.10/plug-ins/waver/waver")
        check(run.returncode == 0 and os.access(self.plugin, os.X_OK),
              f"./waver gimp install did not install the plug-in: {run.stderr}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def env(self, **extra):
        e = dict(os.environ, HOME=self.home, WAVER_BUILD=self.build,
                 WAVER_SETTINGS_FILE=self.path("gimp-settings.bin"), WAVER_SHM_DIR=self.shm)
        e.pop("XDG_CONFIG_HOME", None)
        e.pop("GIMP2_DIRECTORY", None)
        e.update(extra)
        return e

    def batch(self, commands, env=None, display=None):
        """Runs GIMP once with each command as a batch command of its own
        (one that fails does not stop the next, and none sees another's
        definitions), without a display or, given one, with its user
        interface there; returns its error output."""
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
