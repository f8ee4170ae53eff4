#!/usr/bin/env python3
"""Size report of the device image: text, data and bss per library (from the
linker map) and for the image (from `size`), against the budget, with the
largest symbols. Exits non-zero when the image is over budget."""
import argparse
import os
import re
import subprocess
import sys


def section_kind(name):
    if name.startswith((".bss", "COMMON")):
        return "bss"
    if name.startswith(".data"):
        return "data"
    if name.startswith((".text", ".rodata", ".isr_vector", ".init_array", ".ARM")):
        return "text"
    return None


def library_of(path):
    m = re.search(r"([^/]+)\.a\(", path)
    if m:
        return m.group(1)[3:] if m.group(1).startswith("lib") else m.group(1)
    return os.path.basename(path.split("(")[0])


def per_library(map_path):
    sizes = {}
    in_memory_map = False
    pending = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_memory_map = True
                continue
            if not in_memory_map or line.startswith("/DISCARD/"):
                continue
            if line.startswith("/DISCARD/"):
                break
            m = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
            if m is None and pending is not None:
                m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
                if m2:
                    m = (pending, m2.group(1), m2.group(2), m2.group(3))
                pending = None
            elif m is not None:
                m = (m.group(1), m.group(2), m.group(3), m.group(4))
                pending = None
            if m is None:
                m3 = re.match(r"^ (\.\S+|COMMON)\s*$", line)
                pending = m3.group(1) if m3 else None
                continue
            name, address, size, origin = m
            kind = section_kind(name)
            if kind is None or int(address, 16) == 0:
                continue
            lib = library_of(origin)
            entry = sizes.setdefault(lib, {"text": 0, "data": 0, "bss": 0})
            entry[kind] += int(size, 16)
    return sizes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--budget", type=int, required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--symbols", type=int, default=15)
    parser.add_argument("image")
    args = parser.parse_args()

    out = subprocess.run([args.size, "-A", args.image], check=True, capture_output=True,
                         text=True).stdout
    text = data = bss = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or not parts[1].isdigit():
            continue
        name, size = parts[0], int(parts[1])
        kind = section_kind(name)
        if kind == "text":
            text += size
        elif kind == "data":
            data += size
        elif kind == "bss":
            bss += size
    total = text + data + bss

    print("== size of %s" % os.path.basename(args.image))
    print("%-28s %9s %9s %9s %9s" % ("library", "text", "data", "bss", "total"))
    libs = per_library(args.map)
    for lib, s in sorted(libs.items(), key=lambda kv: -sum(kv[1].values())):
        print("%-28s %9d %9d %9d %9d" % (lib, s["text"], s["data"], s["bss"], sum(s.values())))
    print("%-28s %9d %9d %9d %9d" % ("image", text, data, bss, total))
    print("budget %d bytes: %d used (%.1f %%), %d free; goal 60 %% = %d"
          % (args.budget, total, 100.0 * total / args.budget, args.budget - total,
             args.budget * 6 // 10))

    syms = subprocess.run([args.nm, "-S", "--size-sort", "-C", args.image], check=True,
                          capture_output=True, text=True).stdout.splitlines()
    print("largest symbols:")
    for line in reversed(syms[-args.symbols:]):
        parts = line.split(None, 3)
        if len(parts) == 4:
            print("  %8d %s %s" % (int(parts[1], 16), parts[2], parts[3]))
    if total > args.budget:
        print("t36_image: over budget by %d bytes" % (total - args.budget), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
