#!/usr/bin/env python3
"""Draws the program's own tray pictures and writes them as PNG bytes into
tray_pictures.cpp: the 64 x 64 tray picture and the 32 x 32 small icon of the
tray menu's "show" item. A rounded tile in the product's blue with a white
"T", each pixel sampled 4 x 4 times so that the edges are smooth.

Run from the repository root: python3 app/tray/make_tray_pictures.py
"""

import struct
import zlib

BLUE = (37, 99, 235)
WHITE = (255, 255, 255)


def inside_tile(x, y, side, radius):
    dx = max(radius - x, x - (side - radius), 0.0)
    dy = max(radius - y, y - (side - radius), 0.0)
    return dx * dx + dy * dy <= radius * radius


def inside_letter(x, y, side):
    u, v = x / side, y / side
    bar = 0.25 <= v <= 0.375 and 0.25 <= u <= 0.75
    stem = 0.4375 <= u <= 0.5625 and 0.25 <= v <= 0.78
    return bar or stem


def draw(side):
    radius = side * 0.22
    rows = []
    n = 4
    for py in range(side):
        row = bytearray()
        for px in range(side):
            tile = letter = 0
            for sy in range(n):
                for sx in range(n):
                    x = px + (sx + 0.5) / n
                    y = py + (sy + 0.5) / n
                    if inside_tile(x, y, side, radius):
                        tile += 1
                        if inside_letter(x, y, side):
                            letter += 1
            alpha = round(255 * tile / (n * n))
            if tile:
                mix = letter / tile
                colour = [round(b * (1 - mix) + w * mix) for b, w in zip(BLUE, WHITE)]
            else:
                colour = [0, 0, 0]
            row += bytes(colour + [alpha])
        rows.append(bytes(row))
    return rows


def png(side):
    raw = b"".join(b"\0" + row for row in draw(side))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def array(name, data):
    lines = [f"const unsigned char {name}[] = {{"]
    for at in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[at:at + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = [
        "// Made by app/tray/make_tray_pictures.py; do not edit.",
        "// clang-format off",
        '#include "app/tray/tray_pictures.hpp"',
        "",
        "namespace tarsk::app {",
        "namespace {",
        "",
        array("kTrayPicture", png(64)),
        "",
        array("kMenuIcon", png(32)),
        "",
        "}  // namespace",
        "",
        "std::string_view builtin_tray_picture_png() {",
        "  return {reinterpret_cast<const char*>(kTrayPicture), sizeof kTrayPicture};",
        "}",
        "",
        "std::string_view tray_menu_icon_png() {",
        "  return {reinterpret_cast<const char*>(kMenuIcon), sizeof kMenuIcon};",
        "}",
        "",
        "}  // namespace tarsk::app",
        "",
    ]
    with open("app/tray/tray_pictures.cpp", "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
