#!/usr/bin/env python3
"""Draws Lunaro's icon (a crescent moon on the night ink) and writes every packaging size.

Standard library only: the shapes are sampled on a 4 x 4 grid per pixel for anti-aliasing,
and PNG, ICO (PNG entries) and ICNS (PNG entries ic07/ic08) are written by hand.
Run from anywhere: python3 src-host/icons/render_icons.py
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

INK = (0x07, 0x0B, 0x18)
MOON = (0x7B, 0x8F, 0xC4)
GRID = 4


def inside_rounded_square(x, y, corner):
    """Is (x, y), in unit coordinates, inside the rounded background square?"""
    cx = min(max(x, corner), 1 - corner)
    cy = min(max(y, corner), 1 - corner)
    return (x - cx) ** 2 + (y - cy) ** 2 <= corner ** 2


def inside_crescent(x, y):
    """The lit disk minus a disk shifted up and to the right: a waxing crescent."""
    lit = (x - 0.5) ** 2 + (y - 0.5) ** 2 <= 0.34 ** 2
    shadow = (x - 0.64) ** 2 + (y - 0.40) ** 2 <= 0.29 ** 2
    return lit and not shadow


def render(side):
    """RGBA rows of the icon at side x side pixels."""
    rows = []
    step = 1.0 / (side * GRID)
    for py in range(side):
        row = bytearray()
        for px in range(side):
            bg = moon = 0
            for sy in range(GRID):
                y = (py * GRID + sy + 0.5) * step
                for sx in range(GRID):
                    x = (px * GRID + sx + 0.5) * step
                    if inside_rounded_square(x, y, 0.22):
                        bg += 1
                        if inside_crescent(x, y):
                            moon += 1
            samples = GRID * GRID
            alpha = bg / samples
            if bg == 0:
                row += bytes((0, 0, 0, 0))
                continue
            t = moon / bg  # share of the covered area that is moon
            rgb = [round(INK[i] + (MOON[i] - INK[i]) * t) for i in range(3)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def png_bytes(rows, side):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico_bytes(pngs):
    """ICO with PNG entries; `pngs` maps side to PNG bytes."""
    sides = sorted(pngs)
    out = struct.pack("<HHH", 0, 1, len(sides))
    offset = 6 + 16 * len(sides)
    for s in sides:
        data = pngs[s]
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for s in sides:
        out += pngs[s]
    return out


def icns_bytes(pngs):
    """ICNS with ic07 (128 x 128) and ic08 (256 x 256) PNG entries."""
    body = b""
    for kind, side in ((b"ic07", 128), (b"ic08", 256)):
        body += kind + struct.pack(">I", 8 + len(pngs[side])) + pngs[side]
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    pngs = {s: png_bytes(render(s), s) for s in (16, 32, 48, 128, 256)}
    (HERE / "32x32.png").write_bytes(pngs[32])
    (HERE / "128x128.png").write_bytes(pngs[128])
    (HERE / "128x128@2x.png").write_bytes(pngs[256])
    (HERE / "icon.icns").write_bytes(icns_bytes(pngs))
    ico = ico_bytes({s: pngs[s] for s in (16, 32, 48, 256)})
    (HERE / "icon.ico").write_bytes(ico)
    favicon = ROOT / "web" / "public" / "favicon.ico"
    favicon.parent.mkdir(parents=True, exist_ok=True)
    favicon.write_bytes(ico_bytes({s: pngs[s] for s in (16, 32, 48)}))


if __name__ == "__main__":
    main()
