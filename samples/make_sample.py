#!/usr/bin/env python3
"""Draws samples/landscape.bmp: a small, dull landscape with a blue-green cast
and weak contrast, the kind of picture the automatic correction is for."""
import math
import struct

W, H = 320, 212


def pixel(x, y):
    horizon = 120 + 18 * math.sin(x / 37.0) + 9 * math.sin(x / 11.0 + 1.3)
    if y < horizon:  # sky, lighter towards the horizon
        t = y / horizon
        r, g, b = 120 + 70 * t, 150 + 60 * t, 200 + 30 * t
        sun = math.hypot(x - 250, y - 45)
        if sun < 22:
            r, g, b = 235, 230, 190
    else:  # hills, darker towards the front, with a few bushes
        t = (y - horizon) / (H - horizon)
        r, g, b = 70 - 30 * t, 120 - 40 * t, 60 - 20 * t
        if (x * 7 + y * 13) % 97 < 6:
            r, g, b = r * 0.6, g * 0.7, b * 0.6
    # squeeze the contrast and add the cast
    r = 45 + r * 0.62
    g = 50 + g * 0.66
    b = 60 + b * 0.70
    return [max(0, min(255, int(v))) for v in (r, g, b)]


stride = (3 * W + 3) & ~3
rows = []
for i in range(H):
    y = H - 1 - i
    row = bytearray()
    for x in range(W):
        r, g, b = pixel(x, y)
        row += bytes((b, g, r))
    row += bytes(stride - len(row))
    rows.append(bytes(row))
data = b"".join(rows)
header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
with open("samples/landscape.bmp", "wb") as f:
    f.write(header + info + data)
