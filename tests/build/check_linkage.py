#!/usr/bin/env python3
"""Checks the linkage of the built filter module and of the host library.

    check_linkage.py MODULE PLUGIN_DLL

The module must be a 32-bit DLL that exports ENTRYPOINT1 and the settings
dialog's procedure WaverDlgProc, both under their plain names, and nothing else,
and imports by name only from the host library, the three system libraries
it uses and the C runtime; every name it imports from the host library must
be one the library exports.  The library's exports must be plain names, so
that modules built by any compiler can import them.  Prints every fault and
exits non-zero if there is one.
"""
import re
import sys

try:
    import pefile
except ImportError:
    sys.exit("check_linkage: the pefile module is missing (Debian: python3-pefile, "
             "installed by scripts/setup)")

MODULE_EXPORTS = {"ENTRYPOINT1", "WaverDlgProc"}
ALLOWED_IMPORTS = {"plugin.dll", "kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"}
CRT_API_SET = re.compile(r"api-ms-win-crt-[a-z0-9-]+\.dll")
PLAIN_NAME = re.compile(r"[A-Za-z][A-Za-z0-9]*")
I386 = 0x14C

faults = []


def fault(text):
    faults.append(text)


def exports(pe, label):
    """Names of the exports; ordinal-only exports and forwarders are faults."""
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    names = []
    for sym in getattr(getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []):
        if sym.name is None:
            fault("%s: export by ordinal only (%d)" % (label, sym.ordinal))
            continue
        name = sym.name.decode("ascii", "replace")
        if sym.forwarder:
            fault("%s: export %s is forwarded" % (label, name))
        names.append(name)
    return names


def check_is_32bit_dll(pe, label):
    if pe.FILE_HEADER.Machine != I386:
        fault("%s: machine 0x%x, not i386" % (label, pe.FILE_HEADER.Machine))
    if not pe.is_dll():
        fault("%s: not a DLL" % label)


def check_module(path, library_exports):
    pe = pefile.PE(path)
    check_is_32bit_dll(pe, "module")
    names = exports(pe, "module")
    if sorted(names) != sorted(MODULE_EXPORTS):
        fault("module: exports %s, expected exactly %s" % (sorted(names), sorted(MODULE_EXPORTS)))

    imported = set()
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("ascii", "replace")
        imported.add(dll.lower())
        if dll.lower() not in ALLOWED_IMPORTS and not CRT_API_SET.fullmatch(dll.lower()):
            fault("module: imports from %s" % dll)
        for imp in entry.imports:
            if imp.import_by_ordinal or imp.name is None:
                fault("module: imports ordinal %s from %s" % (imp.ordinal, dll))
            elif dll.lower() == "plugin.dll":
                name = imp.name.decode("ascii", "replace")
                if name not in library_exports:
                    fault("module: imports %s, which PLUGIN.dll does not export" % name)
    for needed in ("plugin.dll", "kernel32.dll"):
        if needed not in imported:
            fault("module: does not import %s" % needed)
    for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", []):
        fault("module: delay-loads %s" % entry.dll.decode("ascii", "replace"))


def check_library(path):
    pe = pefile.PE(path)
    check_is_32bit_dll(pe, "PLUGIN.dll")
    names = exports(pe, "PLUGIN.dll")
    if not names:
        fault("PLUGIN.dll: exports nothing")
    for name in names:
        if not PLAIN_NAME.fullmatch(name):
            fault("PLUGIN.dll: export %r is decorated" % name)
    return set(names)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    library_exports = check_library(sys.argv[2])
    check_module(sys.argv[1], library_exports)
    for text in faults:
        print(text)
    if faults:
        sys.exit(1)
    print("linkage ok")


if __name__ == "__main__":
    main()
