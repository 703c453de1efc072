#!/usr/bin/env python3
"""Draws the sample program's picture, a 32 x 32 RGBA PNG, and writes it to the given path
(default sample/data/32x32Test.png beside this folder).

The picture is a disc with a square hole: four coloured quarters (red top left, green top right,
blue bottom left, yellow bottom right, so a mirrored or upside-down texture shows), a dark outline
round the disc that stands out on the sample's grey background, and a white rim round the hole,
whose inner walls the sample shows.  Everything outside the disc and inside the hole is fully
transparent.  Only the standard library is used (zlib for the image data).

    python3 tools/make-sample-image.py [OUT.png]
"""
import os
import struct
import sys
import zlib

SIZE = 32
RADIUS = 16.0
HOLE = (12, 20)  # pixel columns and rows 12..19 are the hole

QUARTERS = {
    (0, 0): (220, 40, 40),   # top left: red
    (1, 0): (40, 200, 60),   # top right: green
    (0, 1): (40, 80, 230),   # bottom left: blue
    (1, 1): (240, 210, 40),  # bottom right: yellow
}
OUTLINE = (20, 20, 50)
RIM = (250, 250, 250)


def in_disc(x, y):
    dx, dy = x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2
    return dx * dx + dy * dy <= RADIUS * RADIUS


def in_hole(x, y):
    return HOLE[0] <= x < HOLE[1] and HOLE[0] <= y < HOLE[1]


def opaque(x, y):
    return 0 <= x < SIZE and 0 <= y < SIZE and in_disc(x, y) and not in_hole(x, y)


def pixel(x, y):
    if not opaque(x, y):
        return (0, 0, 0, 0)
    neighbours = [(x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)]
    if any(not opaque(nx, ny) and not in_hole(nx, ny) for nx, ny in neighbours):
        return OUTLINE + (255,)
    if any(in_hole(nx, ny) for nx, ny in neighbours):
        return RIM + (255,)
    return QUARTERS[(x * 2 // SIZE, y * 2 // SIZE)] + (255,)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = b"".join(b"\x00" + bytes(c for x in range(SIZE) for c in pixel(x, y))
                    for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "sample", "data",
                                                             "32x32Test.png")
    with open(out, "wb") as f:
        f.write(png())


if __name__ == "__main__":
    main()
