"""What a rendered sector map shows: the use of every cell, read from the picture's pixels.

    svg_cells.py MAP.svg MAP.png

The grid's geometry comes from the SVG (the cells group's data attributes) and which color stands
for which use from its cell rectangles; the PNG (8-bit RGB or RGBA, as rsvg-convert writes it) is
decoded here with the standard library alone. Prints "USE COUNT" for each use seen at the cells'
middles, and "unknown #rrggbb COUNT" for a color no cell rectangle has.
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG: " + path)
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise SystemExit("unexpected PNG format %r" % (header,))
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


def main():
    svg, png = sys.argv[1], sys.argv[2]
    root = ET.parse(svg).getroot()
    cells = next(g for g in root.iter(SVG + "g") if g.get("id") == "cells")
    x0, y0 = int(cells.get("data-x")), int(cells.get("data-y"))
    size, columns = int(cells.get("data-cell")), int(cells.get("data-columns"))
    count = int(cells.get("data-cells"))
    use_of = {}
    for rect in cells.iter(SVG + "rect"):
        if rect.get("data-use"):
            use_of[rect.get("fill").lower()] = rect.get("data-use")
    width, height, channels, rows = read_png(png)
    seen = {}
    for i in range(count):
        x = x0 + (i % columns) * size + size // 2
        y = y0 + (i // columns) * size + size // 2
        if x >= width or y >= height:
            raise SystemExit("cell %d lies outside the picture" % i)
        px = rows[y][x * channels:x * channels + 3]
        color = "#%02x%02x%02x" % tuple(px)
        name = use_of.get(color, "unknown " + color)
        seen[name] = seen.get(name, 0) + 1
    for name in sorted(seen):
        print(name, seen[name])


if __name__ == "__main__":
    main()
