#!/usr/bin/env python3
"""Draws the window icon and the executable's icon as PNG files beside this script.

window-icon.png  32 x 32: #4A90D9 edge to edge, a white capital O about 20 px tall, anti-aliased.
orvessa.png     256 x 256: plain #1A73E8.
orvessa-256.png 256 x 256: the window icon's design at eight times its size, for the desktop's menus
                (orvessa.svg draws the same in vector form).

The letter is drawn as an elliptical ring, sampled 16 x 16 times per pixel, so the output is the same
on every machine (no font involved). Run it again after changing the design; both files are committed.
"""
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent


def write_png(path, width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    path.write_bytes(png)


def ring_coverage(x, y, cx, cy, outer_rx, outer_ry, stroke, samples=16):
    """Share of the pixel (x, y) covered by the ring between two concentric ellipses."""
    inner_rx, inner_ry = outer_rx - stroke, outer_ry - stroke
    hits = 0
    for sy in range(samples):
        py = y + (sy + 0.5) / samples
        for sx in range(samples):
            px = x + (sx + 0.5) / samples
            dx, dy = px - cx, py - cy
            inside_outer = (dx / outer_rx) ** 2 + (dy / outer_ry) ** 2 <= 1.0
            inside_inner = (dx / inner_rx) ** 2 + (dy / inner_ry) ** 2 <= 1.0
            hits += inside_outer and not inside_inner
    return hits / (samples * samples)


def letter_icon(name, scale, samples):
    size = 32 * scale
    blue = (0x4A, 0x90, 0xD9)
    # A bold O: 20 px tall, 17 px wide, strokes of 3.6 px, centred on the square (at scale 1).
    cx, cy, rx, ry, stroke = (v * scale for v in (16.0, 16.0, 8.5, 10.0, 3.6))
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = ring_coverage(x, y, cx, cy, rx, ry, stroke, samples)
            row += [round(c + (255 - c) * a) for c in blue] + [255]
        rows.append(row)
    write_png(HERE / name, size, size, rows)


def window_icon():
    letter_icon("window-icon.png", 1, 16)


def executable_icon():
    size = 256
    row = [0x1A, 0x73, 0xE8, 0xFF] * size
    write_png(HERE / "orvessa.png", size, size, [row] * size)


if __name__ == "__main__":
    window_icon()
    executable_icon()
    letter_icon("orvessa-256.png", 8, 4)
