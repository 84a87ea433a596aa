#!/usr/bin/python3
"""Writes the image checksum into a PE file's optional header, in place: the
16-bit one's-complement sum of the file taken as little-endian words, with
the checksum field itself counted as zero, plus the file's length. lld leaves
the field 0; Windows checks it only for drivers and a few system DLLs, but a
valid sum lets anyone confirm that the file is whole.

Usage: pe_checksum.py IMAGE
"""
import struct
import sys

# Offsets fixed by the format: the "PE\0\0" header's position is at 0x3C;
# the optional header follows the 4-byte signature and the 20-byte file
# header, and holds the checksum at offset 64 in both PE32 and PE32+.
NEW_HEADER_POINTER = 0x3C
CHECKSUM_IN_OPTIONAL_HEADER = 64


def checksum_offset(data):
    header = struct.unpack_from("<I", data, NEW_HEADER_POINTER)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise SystemExit("pe_checksum: not a PE image")
    return header + 4 + 20 + CHECKSUM_IN_OPTIONAL_HEADER


def image_checksum(data, field):
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    # The field's two words count as zero.
    total -= sum(struct.unpack_from("<HH", data, field))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: pe_checksum.py IMAGE")
    with open(sys.argv[1], "r+b") as image:
        data = image.read()
        field = checksum_offset(data)
        image.seek(field)
        image.write(struct.pack("<I", image_checksum(data, field)))


if __name__ == "__main__":
    main()
