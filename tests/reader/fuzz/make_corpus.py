#!/usr/bin/python3
"""Writes a fuzz seed corpus: one file per line of a seed list.

A seed list holds one input a line, written with the escapes \\t, \\r, \\n,
\\\\ and \\xHH, and {N*TEXT} for TEXT repeated N times; an empty line is the
empty input, and a line starting with "#" is a comment.

    make_corpus.py seeds/fuzz_read_number.txt build/fuzz/corpus/fuzz_read_number
"""

import os
import re
import sys

REPEAT = re.compile(r"\{(\d+)\*([^}]*)\}")
ESCAPES = {"t": b"\t", "r": b"\r", "n": b"\n", "\\": b"\\"}


def unescape(text):
    out = bytearray()
    at = 0
    while at < len(text):
        char = text[at]
        if char == "\\" and at + 1 < len(text):
            code = text[at + 1]
            if code == "x":
                out.append(int(text[at + 2:at + 4], 16))
                at += 4
                continue
            out += ESCAPES[code]
            at += 2
            continue
        out += char.encode("latin-1")
        at += 1
    return bytes(out)


def seed_bytes(line):
    line = REPEAT.sub(lambda m: m.group(2) * int(m.group(1)), line)
    return unescape(line)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_corpus.py SEED_LIST OUTPUT_FOLDER")
    source, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    with open(source, encoding="latin-1") as lines:
        seeds = [line.rstrip("\n") for line in lines if not line.startswith("#")]
    for number, line in enumerate(seeds):
        with open(os.path.join(folder, "seed-%04d" % number), "wb") as out:
            out.write(seed_bytes(line))
    print("%d seeds in %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
