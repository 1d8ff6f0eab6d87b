#!/usr/bin/env python3
"""Writes the filter's property list resource (type "PIPL", id 16350).

The host reads this list without running any of the module's code: it names
the filter, files it under its category, gives the entry point's name and
describes the settings block.  The bytes are written out from the table
PROPERTIES below; the resource script embeds the file.

Layout (all integers little-endian):
    header      16-bit 1, 32-bit 0, 32-bit number of properties
    property    vendor code, key code, 32-bit id, 32-bit data length, data
A four-character code is a 32-bit value whose first character is the most
significant byte, so in the file its characters appear in reverse order.
Every data length is a multiple of 4; strings are padded with zero bytes.

    usage: PropertyList.py OUTPUT
"""
import struct
import sys

VENDOR = "4KIM"
NAME = "摆动"        # the filter's name, also the About box's first line
CATEGORY = "扭曲"    # the menu the host files the filter under
SCRIPT_NAME = b"KTRXPR Waver"
ENTRY_POINT = b"ENTRYPOINT1"


def code(text):
    """A four-character code, stored as a little-endian 32-bit value."""
    assert len(text) == 4
    return struct.pack("<I", int.from_bytes(text.encode("ascii"), "big"))


def u32(*values):
    return struct.pack("<%dI" % len(values), *values)


def raw(hex_bytes):
    return bytes.fromhex(hex_bytes)


def counted(content, field):
    """A counted string: one length byte, the bytes, zero-filled to field bytes."""
    return pad(bytes([len(content)]) + content, field)


def zstring(text, field):
    """A zero-terminated string in a zero-filled field of field bytes."""
    assert len(text) < field
    return pad(text, field)


def pad(data, field):
    assert len(data) <= field
    return data + bytes(field - len(data))


def gbk(text):
    return text.encode("gbk")


def parameter(name, index, kind, size):
    """One entry of the settings block's description (100 bytes)."""
    return (zstring(name.encode("ascii"), 32) + u32(index, kind) + bytes(40)
            + u32(size) + bytes(16))


# Parameter types of the settings block's description.
PARAM_ARRAY = 0     # an opaque run of bytes
PARAM_INT16 = 2
PARAM_INT32 = 3

# The settings block (CurveParams, 408 bytes), field by field, in block order:
# (name, type, size).  The first eight points are described one by one, the
# rest of each array as one run.
SETTINGS_FIELDS = (
    [("Wrap", PARAM_INT16, 2),                # edgeMode
     ("Intervals", PARAM_INT16, 2),           # pointCount
     ("Start Index", PARAM_INT16, 2),         # startIndex
     ("End Index", PARAM_INT16, 2)]           # endIndex
    + [("value %d" % n, PARAM_INT32, 4) for n in range(1, 9)]
    + [("remaining value array", PARAM_ARRAY, 42 * 4)]
    + [("time %d" % n, PARAM_INT32, 4) for n in range(1, 9)]
    + [("remaining time array", PARAM_ARRAY, 42 * 4)]
)
assert sum(size for _, _, size in SETTINGS_FIELDS) == 408

# (key, id, data).  Values the module's code never reads are the host's and
# are reproduced as the host expects them.
PROPERTIES = [
    ("kind", 0, code("4KFM")),                              # a filter module
    ("name", 0, counted(gbk(NAME) + b"\0", 8)),
    ("eMNA", 0, counted(SCRIPT_NAME, 16)),
    ("catg", 0, counted(gbk(CATEGORY) + b"\0" + raw("72 74"), 12)),
    ("wx86", 0, zstring(ENTRY_POINT, 16)),                  # the exported entry
    ("ePVR", 0, raw("02 00 03 00")),
    ("eSVR", 0, raw("03 00 00 00")),
    ("eVER", 0, raw("00 06 30 00")),
    ("vers", 0, raw("00 00 04 00")),
    ("prty", 0, raw("00 00 00 00")),
    ("mode", 0, raw("59 C0 00 00")),
    ("host", 0, code(VENDOR)),
    ("fici", 0, raw("01 01 00 00  01 01 00 00  0A 01 00 00  04 04 04 00  "
                    "04 04 04 00  0A 01 00 00  0A 01 00 00")),
    # How the host records a run: class "Fltr", event "Wvr ".
    ("hstm", 0, u32(0) + code("Fltr") + code("Wvr ") + u32(128) + bytes(4)),
    ("aFLT", 0, u32(1, 2, 0, 0x0001004C, len(SETTINGS_FIELDS))
                + zstring(SCRIPT_NAME, 48)),
] + [
    ("aPAR", n, parameter(name, n + 1, kind, size))
    for n, (name, kind, size) in enumerate(SETTINGS_FIELDS)
]


def property_list():
    out = struct.pack("<HII", 1, 0, len(PROPERTIES))
    for key, ident, data in PROPERTIES:
        assert len(data) % 4 == 0, key
        out += code(VENDOR) + code(key) + u32(ident, len(data)) + data
    return out


def main():
    data = property_list()
    assert len(data) == 3002, len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
