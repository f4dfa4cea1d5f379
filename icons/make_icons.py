#!/usr/bin/env python3
"""Draws the Manager's icon (a gradient "D" on a dark rounded square) and writes the bundle's five
icon files. Standard library only: PNG through zlib, ICNS and ICO as containers of those PNGs.

    python3 icons/make_icons.py        # rewrites the files beside this script
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
BACKGROUND = (0x0A, 0x09, 0x11)
# The page's accent gradient: orange, coral, magenta.
STOPS = [(0.0, (0xFF, 0x9D, 0x2F)), (0.44, (0xFF, 0x5E, 0x6C)), (1.0, (0xE5, 0x23, 0x7E))]
SAMPLES = 4  # per axis, for smooth edges


def gradient(t):
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(round(a + (b - a) * f) for a, b in zip(c0, c1))
    return STOPS[-1][1]


def in_rounded_square(x, y, radius=0.22):
    # x, y in 0..1; the square fills the image with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_letter(x, y):
    # A "D": an upright bar and the right half of a ring that closes on it.
    bar = 0.28 <= x <= 0.40 and 0.22 <= y <= 0.78
    dx, dy = x - 0.44, y - 0.5
    r = math.hypot(dx, dy)
    bow = dx >= 0 and 0.16 <= r <= 0.28
    top = 0.28 <= x <= 0.44 and 0.22 <= y <= 0.34
    bottom = 0.28 <= x <= 0.44 and 0.66 <= y <= 0.78
    return bar or bow or top or bottom


def draw(size):
    rows = []
    angle = math.radians(105)
    # Position along the gradient's direction (CSS angles: 0 is up, clockwise).
    ux, uy = math.sin(angle), -math.cos(angle)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            bg = fg = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if in_rounded_square(x, y):
                        bg += 1
                        if in_letter(x, y):
                            fg += 1
            n = SAMPLES * SAMPLES
            x, y = (px + 0.5) / size, (py + 0.5) / size
            t = ((x - 0.5) * ux + (y - 0.5) * uy) / (abs(ux) + abs(uy)) + 0.5
            colour = gradient(t)
            if bg == 0:
                row += bytes((0, 0, 0, 0))
                continue
            mix = fg / bg
            rgb = tuple(round(b + (c - b) * mix) for b, c in zip(BACKGROUND, colour))
            row += bytes((*rgb, round(255 * bg / n)))
        rows.append(bytes(row))
    return rows


def png(size):
    rows = draw(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(images):
    # Types that hold PNG data: icp5 32, ic07 128, ic08 256.
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


def main():
    p32, p128, p256 = png(32), png(128), png(256)
    (HERE / "32x32.png").write_bytes(p32)
    (HERE / "128x128.png").write_bytes(p128)
    (HERE / "128x128@2x.png").write_bytes(p256)
    (HERE / "icon.icns").write_bytes(icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]))
    (HERE / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))


if __name__ == "__main__":
    main()
