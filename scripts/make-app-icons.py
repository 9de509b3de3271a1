#!/usr/bin/env python3
"""Draws the five 1024 x 1024 app icons of the desktop apps (desktop/icons).

Each icon is a rounded square in the app's colour with a white symbol,
anti-aliased by coverage from signed distances. Run it again only to change
the artwork; the build packs the committed files.

    scripts/make-app-icons.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

N = 1024


def rounded_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    out = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return out + min(max(qx, qy), 0.0) - r


def segment(px, py, ax, ay, bx, by, w):
    vx, vy = bx - ax, by - ay
    h = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    h = min(max(h, 0.0), 1.0)
    return math.hypot(px - ax - vx * h, py - ay - vy * h) - w


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def ring(px, py, cx, cy, r, w):
    return abs(math.hypot(px - cx, py - cy) - r) - w


def mail(px, py):
    box = abs(rounded_box(px, py, 512, 530, 300, 210, 40)) - 26
    flap = min(segment(px, py, 232, 340, 512, 560, 26), segment(px, py, 792, 340, 512, 560, 26))
    return min(box, flap)


def calendar(px, py):
    frame = abs(rounded_box(px, py, 512, 545, 290, 265, 50)) - 26
    bar = rounded_box(px, py, 512, 345, 290, 65, 30)
    rings = min(rounded_box(px, py, 380, 270, 22, 60, 20), rounded_box(px, py, 644, 270, 22, 60, 20))
    dots = min(rounded_box(px, py, 372 + 140 * (i % 3), 530 + 130 * (i // 3), 42, 38, 10) for i in range(6))
    return min(frame, bar, rings, dots)


def notes(px, py):
    page = abs(rounded_box(px, py, 512, 512, 250, 320, 40)) - 26
    lines = min(segment(px, py, 350, 330 + 120 * i, 674 - (110 if i == 3 else 0), 330 + 120 * i, 22) for i in range(4))
    return min(page, lines)


def contacts(px, py):
    head = circle(px, py, 512, 400, 130)
    body = max(circle(px, py, 512, 820, 270), py - 760)
    return min(head, body)


def chat(px, py):
    bubble = abs(rounded_box(px, py, 512, 470, 300, 220, 120)) - 26
    tail = max(segment(px, py, 370, 660, 300, 820, 26), -(py - 700))
    inner = min(circle(px, py, 400 + 112 * i, 470, 40) for i in range(3))
    return min(bubble, tail, inner)


APPS = {
    "mail": ((37, 99, 235), mail),
    "calendar": ((220, 38, 38), calendar),
    "notes": ((217, 119, 6), notes),
    "contacts": ((5, 150, 105), contacts),
    "chat": ((124, 58, 237), chat),
}


def cover(d):
    return min(max(0.5 - d, 0.0), 1.0)


def draw(colour, symbol):
    rows = []
    for y in range(N):
        row = bytearray(b"\0")
        py = y + 0.5
        for x in range(N):
            px = x + 0.5
            bg = cover(rounded_box(px, py, 512, 512, 480, 480, 200))
            if bg <= 0.0:
                row += b"\0\0\0\0"
                continue
            fg = cover(symbol(px, py))
            rgb = [round(c * (1 - fg) + 255 * fg) for c in colour]
            row += bytes(rgb + [round(255 * bg)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "desktop", "icons")
    os.makedirs(out, exist_ok=True)
    for name, (colour, symbol) in APPS.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(draw(colour, symbol)))


if __name__ == "__main__":
    main()
