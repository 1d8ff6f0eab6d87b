"""A batch job that GIMP 3 runs in its Python interpreter (gimp-console-3.0
--batch-interpreter=python-fu-eval): the commands in the JSON file that
WAVER_GIMP_JOB names, each on an image of its own, with the outcome of each
written to the file's name plus ".result" as JSON.  A command that fails
does not stop the next.  batch_test.py writes the commands; gimp_support
turns the same table into Script-Fu for GIMP 2.10.

A command: load (a PNG), steps (a list of [step, args...]), selection
(where to save the selection as the run sees it, and after it), display
(show the image in a window), mode (NONINTERACTIVE, INTERACTIVE or
WITH_LAST_VALS), points, edge, target (layer, two
layers, or a layer group), after (steps before the save), save (where the
layer's raw bytes go).  Or: info (where the procedure's author, copyright
and date go, a line each).
"""
import json
import os
import sys

from gi.repository import Gegl, Gimp, Gio

FORMATS = {(False, False): "R'G'B' u8", (False, True): "R'G'B'A u8",
           (True, False): "Y' u8", (True, True): "Y'A u8"}


def step(img, drw, name, *args):
    if name == "select-rectangle":
        img.select_rectangle(Gimp.ChannelOps.REPLACE, *args)
    elif name == "select-ellipse":
        img.select_ellipse(Gimp.ChannelOps.REPLACE, *args)
    elif name == "feather":
        Gimp.Selection.feather(img, *args)
    elif name == "select-all":
        Gimp.Selection.all(img)
    elif name == "offsets":
        drw.set_offsets(*args)
    elif name == "resize":
        img.resize(*args)
    elif name == "precision":
        img.convert_precision({"u8": Gimp.Precision.U8_NON_LINEAR,
                               "u16": Gimp.Precision.U16_NON_LINEAR}[args[0]])
    elif name == "indexed":
        img.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16,
                            False, False, "")
    else:
        raise ValueError(f"unknown step {name}")


def save_layer(drw, path):
    """The layer's bytes in its own 8-bit format, with "W H BANDS" beside them."""
    w, h = drw.get_width(), drw.get_height()
    fmt = FORMATS[(drw.is_gray(), drw.has_alpha())]
    data = drw.get_buffer().get(Gegl.Rectangle.new(0, 0, w, h), 1.0, fmt, Gegl.AbyssPolicy.NONE)
    with open(path, "wb") as f:
        f.write(bytes(data))
    with open(path + ".size", "w") as f:
        f.write(f"{w} {h} {len(fmt.split()[0].replace(chr(39), ''))}")


def save_selection(img, drw, path):
    """The selection's linear levels over the canvas, with the layer's
    offsets and the canvas size beside them."""
    w, h = img.get_width(), img.get_height()
    buf = img.get_selection().get_buffer()
    data = buf.get(Gegl.Rectangle.new(0, 0, w, h), 1.0, "Y u8", Gegl.AbyssPolicy.NONE)
    with open(path, "wb") as f:
        f.write(bytes(data))
    _, ox, oy = drw.get_offsets()
    with open(path + ".offsets", "w") as f:
        f.write(f"{ox} {oy} {w} {h}")


def targets(img, drw, target):
    if target == "two layers":
        second = drw.copy()
        img.insert_layer(second, None, 0)
        return [drw, second]
    if target == "group":
        group = Gimp.GroupLayer.new(img, "group")
        img.insert_layer(group, None, 0)
        return [group]
    return [drw]


def run(command):
    """The command's outcome; with "display", the image is shown in a window
    of its own for the run (an interactive one, say)."""
    if command.get("info"):
        proc = Gimp.get_pdb().lookup_procedure("plug-in-waver")
        with open(command["info"], "w") as f:
            f.write(f"{proc.get_authors()}\n{proc.get_copyright()}\n{proc.get_date()}\n")
        return {"status": "success", "error": ""}
    img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(command["load"]))
    display = Gimp.Display.new(img) if command.get("display") else None
    try:
        drw = img.get_layers()[0]
        for s in command.get("steps", []):
            step(img, drw, *s)
        if command.get("selection"):
            save_selection(img, drw, command["selection"])
        pdb = Gimp.get_pdb()
        proc = pdb.lookup_procedure("plug-in-waver")
        cfg = proc.create_config()
        cfg.set_property("run-mode", getattr(Gimp.RunMode, command.get("mode", "NONINTERACTIVE")))
        cfg.set_property("image", img)
        cfg.set_core_object_array("drawables", targets(img, drw, command.get("target", "layer")))
        if display:
            Gimp.displays_flush()
        if command.get("mode", "NONINTERACTIVE") == "NONINTERACTIVE":
            cfg.set_property("points", command["points"])
            cfg.set_property("edge", command["edge"])
        result = proc.run(cfg)
        status = result.index(0)
        outcome = {"status": status.value_nick,
                   "error": pdb.get_last_error() if status != Gimp.PDBStatusType.SUCCESS else ""}
        for s in command.get("after", []):
            step(img, drw, *s)
        if command.get("save"):
            save_layer(drw, command["save"])
        if command.get("selection"):
            save_selection(img, drw, command["selection"] + ".after")
        return outcome
    finally:
        if display:
            display.delete()
        else:
            img.delete()


def main():
    job = os.environ["WAVER_GIMP_JOB"]
    with open(job) as f:
        commands = json.load(f)
    results = {}
    for command in commands:
        try:
            results[command["name"]] = run(command)
        except Exception as e:  # the next command still runs
            results[command["name"]] = {"status": "exception", "error": repr(e)}
        print(f"waver job: {command['name']}: {results[command['name']]}", file=sys.stderr)
    with open(job + ".result", "w") as f:
        json.dump(results, f)


main()
