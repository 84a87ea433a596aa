#!/usr/bin/python3
"""Draws the deskpulse application icon and writes it as res/deskpulse.ico.

The picture is a display: a grey bezel around a dark blue screen with a pulse
trace on it, a power light, a neck and a foot. It is one 32 x 32 image with
4 bits per pixel in the standard 16-colour palette, plus the 1-bit mask that
leaves everything outside the display transparent.

The output depends on nothing but this script, so running it again gives the
same bytes. The build uses the committed .ico; run this only to change it:

    python3 res/make_icon.py [output.ico]
"""

import os
import struct
import sys

SIZE = 32

# The standard 16-colour palette as (red, green, blue), in its usual order.
PALETTE = [
    (0x00, 0x00, 0x00),  # 0 black
    (0x80, 0x00, 0x00),  # 1 dark red
    (0x00, 0x80, 0x00),  # 2 dark green
    (0x80, 0x80, 0x00),  # 3 olive
    (0x00, 0x00, 0x80),  # 4 navy
    (0x80, 0x00, 0x80),  # 5 purple
    (0x00, 0x80, 0x80),  # 6 teal
    (0xC0, 0xC0, 0xC0),  # 7 light grey
    (0x80, 0x80, 0x80),  # 8 dark grey
    (0xFF, 0x00, 0x00),  # 9 red
    (0x00, 0xFF, 0x00),  # 10 green
    (0xFF, 0xFF, 0x00),  # 11 yellow
    (0x00, 0x00, 0xFF),  # 12 blue
    (0xFF, 0x00, 0xFF),  # 13 magenta
    (0x00, 0xFF, 0xFF),  # 14 cyan
    (0xFF, 0xFF, 0xFF),  # 15 white
]

BLACK, NAVY, TEAL, LIGHT, DARK = 0, 4, 6, 7, 8
GREEN, CYAN, WHITE = 10, 14, 15

CLEAR = None  # a transparent pixel


def blank():
    return [[CLEAR] * SIZE for _ in range(SIZE)]


def fill(img, x0, y0, x1, y1, colour):
    """Fills the rectangle with corners (x0, y0) and (x1, y1), both inclusive."""
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def line(img, x0, y0, x1, y1, colour):
    """Bresenham line from (x0, y0) to (x1, y1), both ends included."""
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx = 1 if x0 < x1 else -1
    sy = 1 if y0 < y1 else -1
    err = dx + dy
    while True:
        img[y0][x0] = colour
        if x0 == x1 and y0 == y1:
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def draw():
    """The display, as rows of palette indices (row 0 at the top)."""
    img = blank()

    # Cabinet: black outline with a bevelled light grey bezel.
    fill(img, 1, 1, 30, 22, BLACK)
    fill(img, 2, 2, 29, 21, LIGHT)
    line(img, 2, 2, 28, 2, WHITE)
    line(img, 2, 2, 2, 20, WHITE)
    line(img, 3, 21, 29, 21, DARK)
    line(img, 29, 3, 29, 21, DARK)
    # Corners of the outline rounded off.
    for x, y in ((1, 1), (30, 1), (1, 22), (30, 22)):
        img[y][x] = CLEAR

    # Screen, sunk into the bezel: shadow above and left, light below and right.
    line(img, 4, 4, 27, 4, DARK)
    line(img, 4, 4, 4, 18, DARK)
    line(img, 5, 18, 27, 18, WHITE)
    line(img, 27, 5, 27, 18, WHITE)
    fill(img, 5, 5, 26, 17, NAVY)

    # A faint dotted grid behind the trace.
    for y in range(6, 17, 2):
        for x in (10, 15, 20):
            img[y][x] = TEAL
    for y in (8, 16):
        for x in range(6, 26, 2):
            img[y][x] = TEAL

    # The pulse: a flat trace with one beat in it, drawn in green.
    trace = [(6, 12), (10, 12), (12, 9), (14, 6), (16, 16), (18, 12),
             (20, 12), (21, 10), (22, 12), (25, 12)]
    for (xa, ya), (xb, yb) in zip(trace, trace[1:]):
        line(img, xa, ya, xb, yb, GREEN)
    # A bright dot where the trace is being written.
    img[12][25] = CYAN

    # Power light and a button on the lower bezel.
    fill(img, 24, 20, 25, 20, GREEN)
    img[20][21] = DARK
    img[20][22] = DARK

    # Neck.
    fill(img, 12, 23, 19, 25, BLACK)
    fill(img, 13, 23, 18, 25, LIGHT)
    line(img, 18, 23, 18, 25, DARK)

    # Foot: a low wedge, outlined, lit from the top.
    fill(img, 9, 26, 22, 26, BLACK)
    fill(img, 7, 27, 24, 29, BLACK)
    fill(img, 10, 27, 21, 27, WHITE)
    fill(img, 8, 28, 23, 28, LIGHT)
    img[26][9] = img[26][22] = CLEAR
    img[27][7] = img[27][24] = CLEAR
    line(img, 10, 27, 9, 28, LIGHT)
    line(img, 21, 27, 22, 28, LIGHT)
    img[27][8] = img[27][23] = BLACK
    img[28][8] = img[28][23] = LIGHT
    return img


def ico_bytes(img):
    """One-image .ico: directory, entry, then the bitmap with its mask."""
    xor_stride = SIZE * 4 // 8          # 16 bytes, already a multiple of 4
    and_stride = ((SIZE + 31) // 32) * 4  # 4 bytes
    xor_size = xor_stride * SIZE
    and_size = and_stride * SIZE

    header = struct.pack(
        "<IiiHHIIiiII",
        40,              # size of this header
        SIZE,            # width
        SIZE * 2,        # height of the colour bitmap and the mask together
        1,               # planes
        4,               # bits per pixel
        0,               # no compression
        xor_size + and_size,
        0, 0,            # no resolution given
        0,               # colours used: all 16
        0)               # all colours matter
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)

    xor = bytearray()
    mask = bytearray()
    for row in reversed(img):            # the bitmap is stored bottom row first
        for x in range(0, SIZE, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            xor.append(hi << 4 | lo)
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (1 if row[x] is None else 0)
        mask += bits.to_bytes(and_stride, "big")

    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)   # reserved, icon, one image
    entry = struct.pack(
        "<BBBBHHII",
        SIZE, SIZE,      # width, height
        16,              # colours
        0,               # reserved
        1,               # planes
        4,               # bits per pixel
        len(image),
        6 + 16)          # the image follows the directory and its one entry
    return directory + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "deskpulse.ico")
    with open(out, "wb") as f:
        f.write(ico_bytes(draw()))


if __name__ == "__main__":
    main()
