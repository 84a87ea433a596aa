#!/usr/bin/python3
"""Writes the image checksum into a PE file's optional header, in place, as
pefile computes it (the one's-complement sum of the file with the field
itself left out, plus the file's length). lld leaves the field 0; Windows
checks it only for drivers and a few system DLLs, but a valid sum lets anyone
confirm that the file is whole.

Usage: pe_checksum.py IMAGE
"""
import struct
import sys

import pefile


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: pe_checksum.py IMAGE")
    path = sys.argv[1]
    with open(path, "rb") as image:
        data = image.read()
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise SystemExit(f"pe_checksum: {path}: not a PE image ({error})")
    field = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum = pe.generate_checksum()
    # Only the field's four bytes change: the rest of the file is left as the
    # linker wrote it.
    with open(path, "r+b") as image:
        image.seek(field)
        image.write(struct.pack("<I", checksum))


if __name__ == "__main__":
    main()
