#!/usr/bin/env python3
"""Writes the fuzz seed corpus into fuzz/seeds/.

Three kinds of seeds, each a few KB at most:
  crafted-*   minimal images made here, every bits per sample 0 to 16 with
              each compression (none, LZW, PackBits), plus predictor 2, fill
              order 2, several strips and a description;
  tiffcp-*    small images rewritten by libtiff's own encoders (tiffcp);
  corpus-*    small files of ../shared/corpus (under 10 KB).

    python3 fuzz/make_seeds.py      (needs tiffcp from libtiff-tools)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
CORPUS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "corpus"))
CORPUS_LIMIT = 10 * 1024


class Bits:
    """Most significant bit first, as TIFF LZW codes and packed samples."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, width):
        self.acc = (self.acc << width) | value
        self.n += width
        while self.n >= 8:
            self.n -= 8
            self.out.append((self.acc >> self.n) & 0xFF)
        self.acc &= (1 << self.n) - 1

    def bytes(self):
        if self.n:
            return bytes(self.out) + bytes([(self.acc << (8 - self.n)) & 0xFF])
        return bytes(self.out)


def lzw_encode(data):
    bits = Bits()
    codes_since_clear = 0

    def width():
        # The decoder's next free code lags one entry behind the encoder's.
        free = 258 + max(codes_since_clear - 1, 0)
        return 9 if free < 511 else 10 if free < 1023 else 11 if free < 2047 else 12

    def reset():
        return {bytes([i]): i for i in range(256)}, 258

    table, next_code = reset()
    bits.put(256, 9)
    w = b""
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        bits.put(table[w], width())
        codes_since_clear += 1
        table[wc] = next_code
        next_code += 1
        w = bytes([c])
        if next_code == 4094:
            bits.put(256, width())
            table, next_code = reset()
            codes_since_clear = 0
    if w:
        bits.put(table[w], width())
        codes_since_clear += 1
    bits.put(257, width())
    return bits.bytes()


def packbits_encode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        j = i
        while j < len(data) and j - i < 128:
            if j + 2 < len(data) and data[j] == data[j + 1] == data[j + 2]:
                break
            j += 1
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out)


def pack_row(samples, bits):
    if bits == 0:
        return b""
    b = Bits()
    for s in samples:
        b.put(s & ((1 << bits) - 1), bits)
    return b.bytes()


def diff_row(samples, bits):
    mask = (1 << bits) - 1
    return [samples[0]] + [(samples[i] - samples[i - 1]) & mask for i in range(1, len(samples))]


def reverse_bits(data):
    return bytes(int(f"{b:08b}"[::-1], 2) for b in data)


def tiff(order, entries, strips):
    """A TIFF with the directory right after the header, then the values that
    do not fit their entry, then the strips. entries: (tag, type, values);
    type 2 takes a str. StripOffsets and StripByteCounts are added here."""
    e = "<" if order == "II" else ">"
    sizes = {2: 1, 3: 2, 4: 4}
    fmt = {3: "H", 4: "I"}
    entries = list(entries)
    entries.append((273, 4, [0] * len(strips)))
    entries.append((279, 4, [len(s) for s in strips]))
    entries.sort(key=lambda x: x[0])
    ifd_size = 2 + 12 * len(entries) + 4
    extra = bytearray()
    extra_at = 8 + ifd_size
    blobs = []
    for tag, typ, vals in entries:
        if typ == 2:
            blob = vals.encode() + b"\0"
            count = len(blob)
        else:
            blob = b"".join(struct.pack(e + fmt[typ], v) for v in vals)
            count = len(vals)
        blobs.append((tag, typ, count, blob))
    total_extra = sum(len(b) + (len(b) & 1) for _, _, _, b in blobs if len(b) > 4)
    strip_at = extra_at + total_extra
    offsets = []
    for s in strips:
        offsets.append(strip_at)
        strip_at += len(s)
    ifd = bytearray(struct.pack(e + "H", len(entries)))
    for tag, typ, count, blob in blobs:
        if tag == 273:
            blob = b"".join(struct.pack(e + "I", o) for o in offsets)
        if len(blob) > 4:
            field = struct.pack(e + "I", extra_at + len(extra))
            extra += blob + (b"\0" if len(blob) & 1 else b"")
        else:
            field = blob.ljust(4, b"\0")
        ifd += struct.pack(e + "HHI", tag, typ, count) + field
    ifd += b"\0\0\0\0"
    head = order.encode() + struct.pack(e + "HI", 42, 8)
    return bytes(head + ifd + extra + b"".join(strips))


def gray(order, width, height, bits, rows, compression=1, predictor=1, fill=1, rows_per_strip=None,
         description=None, size_type=3):
    """rows: samples per row (already differenced when predictor is 2);
    size_type: 3 (SHORT) or 4 (LONG) for the width, height and RowsPerStrip,
    LONG letting a mutation reach the largest sizes."""
    rps = rows_per_strip or height
    strips = []
    for first in range(0, height, rps):
        raw = b"".join(pack_row(r, bits) for r in rows[first:first + rps])
        if compression == 5:
            data = lzw_encode(raw)
        elif compression == 32773:
            data = packbits_encode(raw)
        else:
            data = raw
        strips.append(reverse_bits(data) if fill == 2 else data)
    entries = [(256, size_type, [width]), (257, size_type, [height]), (258, 3, [bits]), (259, 3, [compression]),
               (262, 3, [1])]
    if fill != 1:
        entries.append((266, 3, [fill]))
    if description is not None:
        entries.append((270, 2, description))
    if rows_per_strip:
        entries.append((278, size_type, [rows_per_strip]))
    if predictor != 1:
        entries.append((317, 3, [predictor]))
    return tiff(order, entries, strips)


def ramp(width, height, bits):
    top = (1 << bits) - 1 if bits else 0
    return [[((x * 7 + y * 13) * 2654435761 >> 7) & top for x in range(width)] for y in range(height)]


def write(name, data):
    with open(os.path.join(SEEDS, name), "wb") as f:
        f.write(data)


def crafted():
    names = {1: "raw", 5: "lzw", 32773: "packbits"}
    for bits in range(17):
        for comp in (1, 5, 32773):
            order = "II" if bits % 2 == 0 else "MM"
            w, h = 5, 3
            write(f"crafted-{names[comp]}-{bits:02d}bit.tif",
                  gray(order, w, h, bits, ramp(w, h, bits), comp, size_type=4 if bits % 2 else 3))
    # Predictor 2, fill order 2, several strips, a description, both orders.
    for comp in (1, 5, 32773):
        n = names[comp]
        for bits in (1, 4, 8, 12, 16):
            rows = ramp(9, 4, bits)
            write(f"crafted-{n}-pred2-{bits:02d}bit.tif",
                  gray("MM" if bits == 16 else "II", 9, 4, bits, [diff_row(r, bits) for r in rows], comp, 2))
        write(f"crafted-{n}-fill2.tif", gray("II", 7, 3, 8, ramp(7, 3, 8), comp, fill=2))
        write(f"crafted-{n}-strips.tif", gray("MM", 6, 5, 8, ramp(6, 5, 8), comp, rows_per_strip=2, size_type=4))
        write(f"crafted-{n}-strips-0bit.tif", gray("II", 6, 5, 0, ramp(6, 5, 0), comp, rows_per_strip=1, size_type=4))
        write(f"crafted-{n}-described.tif",
              gray("II", 3, 2, 8, ramp(3, 2, 8), comp, description="a short description"))
    # A long LZW strip that fills the table and clears it.
    big = bytes((i * 31 + (i >> 5) * 7) & 0xFF for i in range(6000))
    write("crafted-lzw-table-full.tif", gray("II", 100, 60, 8, [list(big[y * 100:(y + 1) * 100]) for y in range(60)], 5))


def tiffcp_seeds():
    if shutil.which("tiffcp") is None:
        sys.exit("tiffcp not found (libtiff-tools)")
    with tempfile.TemporaryDirectory() as tmp:
        sources = {}
        for bits in (1, 4, 8, 16):
            w, h = 24, 12
            path = os.path.join(tmp, f"src{bits}.tif")
            with open(path, "wb") as f:
                f.write(gray("II", w, h, bits, ramp(w, h, bits)))
            sources[bits] = path
        options = {
            "lzw": ["-c", "lzw"],
            "lzw2": ["-c", "lzw:2"],
            "packbits": ["-c", "packbits"],
            "lzw-lsb2msb": ["-c", "lzw", "-f", "lsb2msb"],
            "packbits-lsb2msb": ["-c", "packbits", "-f", "lsb2msb"],
            "lzw-big": ["-c", "lzw", "-B"],
            "lzw2-big-r3": ["-c", "lzw:2", "-B", "-r", "3"],
            "none-big": ["-c", "none", "-B"],
        }
        for bits, src in sources.items():
            for name, opts in options.items():
                if bits < 8 and "lzw2" in name:
                    continue  # libtiff differences 8- and 16-bit samples only
                out = os.path.join(SEEDS, f"tiffcp-{name}-{bits:02d}bit.tif")
                subprocess.run(["tiffcp", *opts, src, out], check=True)


def corpus_seeds():
    if not os.path.isdir(CORPUS):
        print(f"no corpus at {CORPUS}; skipped", file=sys.stderr)
        return
    for root, _, files in os.walk(CORPUS):
        for name in sorted(files):
            path = os.path.join(root, name)
            if not name.lower().endswith((".tif", ".tiff")) or os.path.getsize(path) >= CORPUS_LIMIT:
                continue
            group = os.path.basename(root)
            shutil.copyfile(path, os.path.join(SEEDS, f"corpus-{group}-{name}"))


def main():
    os.makedirs(SEEDS, exist_ok=True)
    for old in os.listdir(SEEDS):
        os.remove(os.path.join(SEEDS, old))
    crafted()
    tiffcp_seeds()
    corpus_seeds()


if __name__ == "__main__":
    main()
