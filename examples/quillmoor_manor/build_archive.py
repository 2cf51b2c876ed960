#!/usr/bin/env python3
"""Builds the demo scenario archive from its sources: scenario.json beside this file, and the
evidence files, which are drawn here rather than kept as binaries: a PNG cover and a PNG of
footprints, a PDF floor plan and a WAV recording that spells a name in Morse.

    python3 build_archive.py OUT.zip

Standard library only. The output is byte for byte the same on every run: entries in a fixed
order, no times (the earliest date ZIP can hold), Deflate at a fixed level, and no randomness
in the drawings.
"""

from __future__ import annotations

import json
import math
import struct
import sys
import wave
import io
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

# ---------------------------------------------------------------- PNG


class Canvas:
    """An RGB raster with the few shapes the drawings need."""

    def __init__(self, width: int, height: int, colour: tuple[int, int, int]):
        self.width, self.height = width, height
        self.pixels = [list(colour) * width for _ in range(height)]

    def dot(self, x: int, y: int, colour) -> None:
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][3 * x:3 * x + 3] = colour

    def rect(self, x0: int, y0: int, x1: int, y1: int, colour) -> None:
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.dot(x, y, colour)

    def ellipse(self, cx: float, cy: float, rx: float, ry: float, colour, angle: float = 0.0) -> None:
        c, s = math.cos(angle), math.sin(angle)
        r = int(max(rx, ry)) + 1
        for y in range(int(cy) - r, int(cy) + r + 1):
            for x in range(int(cx) - r, int(cx) + r + 1):
                dx, dy = x - cx, y - cy
                u, v = dx * c + dy * s, -dx * s + dy * c
                if (u / rx) ** 2 + (v / ry) ** 2 <= 1.0:
                    self.dot(x, y, colour)

    def triangle(self, a, b, c, colour) -> None:
        xs, ys = [p[0] for p in (a, b, c)], [p[1] for p in (a, b, c)]

        def side(p, q, x, y):
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

        for y in range(min(ys), max(ys) + 1):
            for x in range(min(xs), max(xs) + 1):
                d = (side(a, b, x, y), side(b, c, x, y), side(c, a, x, y))
                if all(v >= 0 for v in d) or all(v <= 0 for v in d):
                    self.dot(x, y, colour)

    def png(self) -> bytes:
        raw = b"".join(b"\x00" + bytes(row) for row in self.pixels)

        def chunk(kind: bytes, data: bytes) -> bytes:
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                chunk(b"IEND", b""))


def cover_png() -> bytes:
    """The manor at night in a storm."""
    img = Canvas(320, 200, (22, 26, 48))
    img.ellipse(262, 38, 18, 18, (230, 226, 190))           # moon
    img.ellipse(270, 34, 15, 15, (22, 26, 48))              # its shadow: a crescent
    img.rect(0, 170, 320, 200, (30, 52, 34))                # lawn
    img.rect(70, 90, 250, 172, (58, 50, 60))                # house
    img.triangle((60, 92), (160, 40), (260, 92), (40, 34, 44))  # roof
    img.rect(200, 48, 216, 80, (40, 34, 44))                # chimney
    for x in (88, 130, 190, 222):                           # windows, one lit
        img.rect(x, 108, x + 18, 132, (250, 210, 90) if x == 190 else (28, 30, 40))
    img.rect(148, 130, 172, 172, (90, 60, 40))              # door
    for i in range(5):                                      # lightning
        img.rect(40 - 4 * i, 20 + 14 * i, 46 - 4 * i, 34 + 14 * i, (240, 240, 255))
    return img.png()


def footprints_png() -> bytes:
    """Boot prints across wet sand, heel and sole each."""
    img = Canvas(320, 200, (196, 170, 120))
    for i in range(6):
        x = 30 + 48 * i
        y = 150 - 20 * i + (14 if i % 2 else -14)
        img.ellipse(x, y, 16, 9, (120, 96, 62), angle=-0.35)        # sole
        img.ellipse(x - 22, y + 8, 8, 7, (120, 96, 62), angle=-0.35)  # heel
        for k in range(3):                                          # tread
            img.rect(x - 8 + 6 * k, y - 2, x - 6 + 6 * k, y + 3, (150, 124, 84))
    img.rect(250, 10, 310, 60, (90, 110, 140))                      # the fountain's rim
    img.rect(256, 16, 304, 54, (120, 150, 190))
    return img.png()


# ---------------------------------------------------------------- PDF

ROOMS = [  # door plate, x, y, width, height on an A4 page in points
    ("HALL", 220, 360, 150, 120), ("KITCHEN", 70, 360, 150, 120), ("LIBRARY", 370, 360, 150, 120),
    ("INKWELL", 220, 480, 150, 120), ("BEDROOM", 370, 480, 150, 120), ("GARAGE", 70, 480, 150, 120),
    ("GARDEN", 220, 200, 150, 120),
]


def manor_plan_pdf() -> bytes:
    """A one-page plan: the rooms with their door plates, and a dashed secret passage from the
    study and from the library down to a room the plan does not name."""
    ops = ["0.1 0.1 0.2 RG 2 w"]
    for code, x, y, w, h in ROOMS:
        ops.append(f"{x} {y} {w} {h} re S")
        ops.append(f"BT /F1 14 Tf {x + 12} {y + h - 24} Td ({code}) Tj ET")
    ops.append("[6 4] 0 d 0.6 0.1 0.1 RG 355 495 m 445 420 l 445 300 l 480 300 l 480 250 l S [] 0 d")
    ops.append("460 210 60 40 re S BT /F1 14 Tf 478 225 Td (?) Tj ET")
    ops.append("BT /F1 20 Tf 70 700 Td (QUILLMOOR MANOR) Tj ET")
    content = "\n".join(ops).encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


# ---------------------------------------------------------------- WAV

MORSE = {"I": "..", "K": "-.-", "O": "---", "R": ".-.", "T": "-", "V": "...-"}


def morse_wav(word: str = "VIKTOR", rate: int = 8000, unit: float = 0.06) -> bytes:
    """A telephone's key beeping WORD in Morse (one unit a dot), 16-bit mono: the master, gagged
    in the cellar, names his kidnapper to the answering machine."""
    samples = []

    def tone(units: int) -> None:
        n = int(rate * unit * units)
        for i in range(n):
            fade = min(1.0, i / 80, (n - i) / 80)  # no clicks at the edges
            samples.append(int(12000 * fade * math.sin(2 * math.pi * 700 * i / rate)))

    def silence(units: int) -> None:
        samples.extend([0] * int(rate * unit * units))

    silence(4)
    for letter in word:
        for mark in MORSE[letter]:
            tone(1 if mark == "." else 3)
            silence(1)
        silence(2)
    silence(4)
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
    return buf.getvalue()


# ---------------------------------------------------------------- the archive

FILES = {
    "images/answering_machine.wav": morse_wav,
    "images/cover.png": cover_png,
    "images/footprints.png": footprints_png,
    "images/manor_plan.pdf": manor_plan_pdf,
}


def scenario() -> dict:
    return json.loads((HERE / "scenario.json").read_text(encoding="utf-8"))


def build(document: dict | None = None) -> bytes:
    """The archive of DOCUMENT (scenario.json beside this file by default) and the files."""
    document = document or scenario()
    entries = {"scenario.json": json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode()}
    for name in sorted(FILES):
        entries[name] = FILES[name]()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as archive:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o644 << 16
            archive.writestr(info, data, compresslevel=9)
    return buf.getvalue()


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: build_archive.py OUT.zip")
    Path(sys.argv[1]).write_bytes(build())


if __name__ == "__main__":
    main()
