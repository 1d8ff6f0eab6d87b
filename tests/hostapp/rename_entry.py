#!/usr/bin/env python3
# Copies a property list with its entry point's name replaced by another of
# the same length: rename_entry.py IN OUT NAME
import sys

data = open(sys.argv[1], "rb").read()
name = sys.argv[3].encode()
assert len(name) == len(b"ENTRYPOINT1"), "the new name keeps the record's length"
assert data.count(b"ENTRYPOINT1") == 1, "the property list names its entry point once"
open(sys.argv[2], "wb").write(data.replace(b"ENTRYPOINT1", name))
