#!/usr/bin/env python3
"""Writes the inputs of the routine-cost measurement on the emulated Cortex-M33
as a C++ header: for each input kind (text, random, zeros) the raw bytes, and
for each size their gzip and heatshrink (window 11, lookahead 4, as t36-pack
writes by default) compressed forms, JSON documents of each size, and an
animation frame of about that many pixels (text: QOI-coded colour behind a
run-length mask, random: raw Gray4 behind a bitmap mask, zeros: run-length
Gray4, all white: the three ways the shipped animations are coded).

Usage: cost_inputs.py OUT.h
"""
import gzip
import sys

FIT_SIZES = [256, 1024, 4096, 16384]
CHECK_SIZES = [512, 2048, 6000, 12000]
SIZES = sorted(FIT_SIZES + CHECK_SIZES)
LARGEST = max(SIZES)
WINDOW, LOOKAHEAD = 11, 4


def xorshift(seed):
    x = seed
    while True:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        yield x


def text_bytes(n):
    words = ["alpha ", "beta ", "gamma ", "delta ", "frame ", "pixel ", "glyph ", "resource ",
             "update\n", "the ", "of "]
    out = bytearray()
    rng = xorshift(2654435761)
    while len(out) < n:
        x = next(rng)
        out += words[x % len(words)].encode()
        if x & 0x300 == 0:
            out += str(x % 1000).encode()
    return bytes(out[:n])


def random_bytes(n):
    rng = xorshift(7)
    return bytes(next(rng) & 0xFF for _ in range(n))


KINDS = {"text": text_bytes(LARGEST), "random": random_bytes(LARGEST), "zeros": bytes(LARGEST)}


def heatshrink(data):
    """Greedy LZSS in the decoder's bit stream: tag 1 + literal byte, or tag 0 +
    (distance - 1) in WINDOW bits + (length - 1) in LOOKAHEAD bits."""
    bits = []
    window, max_len = 1 << WINDOW, 1 << LOOKAHEAD
    heads = {}
    i = 0
    while i < len(data):
        best_len, best_dist = 0, 0
        for j in reversed(heads.get(data[i:i + 2], [])[-64:]):
            if i - j > window:
                break
            n = 0
            while n < max_len and i + n < len(data) and data[j + n] == data[i + n]:
                n += 1
            if n > best_len:
                best_len, best_dist = n, i - j
                if n == max_len:
                    break
        step = best_len if best_len >= 2 else 1
        if best_len >= 2:
            bits.append("0" + format(best_dist - 1, "0%db" % WINDOW) +
                        format(best_len - 1, "0%db" % LOOKAHEAD))
        else:
            bits.append("1" + format(data[i], "08b"))
        for k in range(i, i + step):
            heads.setdefault(data[k:k + 2], []).append(k)
        i += step
    stream = "".join(bits)
    stream += "0" * (-len(stream) % 8)
    return bytes(int(stream[k:k + 8], 2) for k in range(0, len(stream), 8))


def json_doc(kind, n):
    """A JSON object of about n bytes whose values come from the kind: strings of
    text, numbers from the random bytes, or zeros."""
    raw = KINDS[kind]
    parts = []
    size, k = 2, 0
    while True:
        if kind == "text":
            value = '"' + raw[k * 24:(k + 1) * 24].decode().replace("\n", " ") + '"'
        elif kind == "random":
            value = str(int.from_bytes(raw[k * 3:(k + 1) * 3], "little"))
        else:
            value = "0"
        item = '"k%d":%s' % (k, value)
        if size + len(item) + 1 > n:
            break
        parts.append(item)
        size += len(item) + 1
        k += 1
    return ("{" + ",".join(parts) + "}").encode()


def anim_dims(size):
    w = 32 if size < 1024 else 64 if size < 4096 else 128
    return w, max(1, size // w)


class Bits:
    """Most significant bit first, as the decoder's bit queue reads."""

    def __init__(self):
        self.bits = []

    def put(self, value, width):
        self.bits += [(value >> (width - 1 - k)) & 1 for k in range(width)]

    def data(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[k:k + 8])), 2) for k in range(0, len(b), 8))


def qoi(pixels):
    """QOI chunks (no header, no end marker) of (r, g, b) pixels."""
    out = bytearray()
    index = [(0, 0, 0, 0)] * 64
    prev = (0, 0, 0, 255)
    run = 0
    for r, g, b in pixels:
        px = (r, g, b, 255)
        if px == prev:
            run += 1
            if run == 62:
                out.append(0xC0 | (run - 1))
                run = 0
            continue
        if run:
            out.append(0xC0 | (run - 1))
            run = 0
        h = (r * 3 + g * 5 + b * 7 + 255 * 11) % 64
        if index[h] == px:
            out.append(h)
        else:
            index[h] = px
            dr, dg, db = [((x - y + 128) & 255) - 128 for x, y in zip(px[:3], prev[:3])]
            if -2 <= dr <= 1 and -2 <= dg <= 1 and -2 <= db <= 1:
                out.append(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2))
            elif -32 <= dg <= 31 and -8 <= dr - dg <= 7 and -8 <= db - dg <= 7:
                out += bytes([0x80 | (dg + 32), (dr - dg + 8) << 4 | (db - dg + 8)])
            else:
                out += bytes([0xFE, r, g, b])
        prev = px
    if run:
        out.append(0xC0 | (run - 1))
    return bytes(out)


def rle_repeats(data):
    """The toolbox's block run-length code with one-byte blocks, repeats only."""
    out = bytearray()
    k = 0
    while k < len(data):
        n = 1
        while n < 127 and k + n < len(data) and data[k + n] == data[k]:
            n += 1
        out += bytes([n, data[k]])
        k += n
    return bytes(out)


def mask_rle(white):
    """The decoder's run-length mask of per-pixel flags, black run first:
    3-bit runs, 7 escapes to an 8-bit run, longer runs split by empty ones."""
    runs, colour, n = [], False, 0
    for v in white:
        if v == colour:
            n += 1
        else:
            runs.append(n)
            colour, n = v, 1
    runs.append(n)
    bits = Bits()
    for run in runs:
        while run > 255:
            bits.put(7, 3)
            bits.put(255, 8)
            bits.put(0, 3)  # an empty run of the other colour
            run -= 255
        if run < 7:
            bits.put(run, 3)
        else:
            bits.put(7, 3)
            bits.put(run, 8)
    return bits


def anim_frame(kind, size):
    """(width, height, colour format, joint encoding, mask, mask bits, pixels).
    The mix within a kind changes with the size (white runs per row, flat
    areas, white density), so that the cost of each count can be told apart."""
    w, h = anim_dims(size)
    raw = KINDS[kind]
    variant = SIZES.index(size)
    if kind == "text":
        # Rows of 1..3 white segments after black gaps of 2; some sizes have
        # flat areas (QOI runs).
        segments = 1 + variant % 3
        seg = (w - 2 * (segments + 1)) // segments
        flat = variant % 2 == 1
        white, pixels = [], []
        for y in range(h):
            for x in range(w):
                k, at = divmod(x - 2, seg + 2)
                v = x >= 2 and k < segments and at < seg
                white.append(v)
                if not v:
                    continue
                t = raw[(y * w + x) % len(raw)]
                if flat and at < seg // 2:
                    pixels.append((200, 100, 50))
                else:
                    pixels.append(((at * 4 + (t & 3)) & 255, (y * 8) & 255, t & 0xF0))
        bits = mask_rle(white)
        return w, h, 0, 0x22, bits.data(), len(bits.bits), qoi(pixels)
    if kind == "random":
        # Bits white where a byte is below the threshold: density 1/4 .. 3/4.
        threshold = (64, 128, 192)[variant % 3]
        bits = Bits()
        white = 0
        for k in range(w * h):
            v = 1 if raw[k] < threshold else 0
            bits.put(v, 1)
            white += v
        return w, h, 1, 0x40, bits.data(), w * h, raw[:(white + 1) // 2]
    return w, h, 1, 0x11, b"", 0, rle_repeats(bytes((w * h + 1) // 2))


def array(name, data):
    body = ",".join(str(b) for b in data)
    return "alignas(8) inline const uint8_t %s[%d] = {%s};\n" % (name, max(len(data), 1), body or "0")


def main():
    out = ["// Generated by cost_inputs.py: inputs of the routine-cost measurement.\n",
           "#pragma once\n#include <cstddef>\n#include <cstdint>\n\nnamespace cost_inputs {\n\n"]
    out.append("inline constexpr size_t kSizes[] = {%s};\n" % ", ".join(map(str, SIZES)))
    out.append("inline constexpr bool kFit[] = {%s};\n" %
               ", ".join("true" if s in FIT_SIZES else "false" for s in SIZES))
    out.append("inline constexpr size_t kSizeCount = %d;\n" % len(SIZES))
    out.append('inline constexpr const char* kKinds[] = {"text", "random", "zeros"};\n\n')
    for kind, raw in KINDS.items():
        out.append(array("raw_" + kind, raw))
    table = {"gz": [], "hs": [], "json": []}
    for kind in KINDS:
        for size in SIZES:
            piece = KINDS[kind][:size]
            gz = gzip.compress(piece, compresslevel=9, mtime=0)
            hs = heatshrink(piece)
            js = json_doc(kind, size)
            for form, data in (("gz", gz), ("hs", hs), ("json", js)):
                name = "%s_%s_%d" % (form, kind, size)
                out.append(array(name, data))
                table[form].append("{%s, %d}" % (name, len(data)))
    anims = []
    for kind in KINDS:
        for size in SIZES:
            w, h, cf, enc, mask, mask_bits, pixels = anim_frame(kind, size)
            name = "anim_%s_%d" % (kind, size)
            out.append(array(name + "_mask", mask))
            out.append(array(name + "_pixels", pixels))
            anims.append("{%d, %d, %d, 0x%02x, %s_mask, %d, %s_pixels, %d}"
                         % (w, h, cf, enc, name, mask_bits, name, len(pixels)))
    out.append("\nstruct Blob {\n    const uint8_t* data;\n    size_t size;\n};\n")
    out.append("struct AnimFrame {\n    uint8_t width, height, color_format, joint_encoding;\n"
               "    const uint8_t* mask;\n    uint16_t mask_bits;\n    const uint8_t* pixels;\n"
               "    uint16_t pixel_length;\n};\n")
    out.append("// [kind * kSizeCount + size index]\n")
    out.append("inline const AnimFrame k_anim[] = {%s};\n" % ", ".join(anims))
    for form, entries in table.items():
        out.append("// [kind * kSizeCount + size index]\n")
        out.append("inline const Blob k_%s[] = {%s};\n" % (form, ", ".join(entries)))
    out.append("\n}  // namespace cost_inputs\n")
    with open(sys.argv[1], "w") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
