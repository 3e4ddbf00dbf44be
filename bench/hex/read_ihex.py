#!/usr/bin/env python3
"""Time to read a large Intel Hex file through the library.

Usage: read_ihex.py TOV_PROBE [--size MIB] [--runs N] [--file PATH]

Generates (once, into --file, default a temporary directory) an Intel Hex file of about
--size MiB of text (default 11): 16-byte data records with extended linear address
records every 64 KiB, bytes mixing text runs and binary, and a gap every 256 KiB so the
file holds several sections. Then runs "TOV_PROBE -c FILE", which recognises the file,
decodes every section's contents and sums them, and prints the best wall time of --runs
runs (default 5) with the figures of the file.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time


def record(rtype, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    return b":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper().encode() + b"\r\n"


def generate(path, size):
    rng = random.Random(2144)
    text = b"firmware image text block "
    with open(path, "wb") as f:
        written = 0
        address = 0x08000000
        linear = None
        while written < size:
            if address >> 16 != linear:
                linear = address >> 16
                line = record(4, 0, linear.to_bytes(2, "big"))
                f.write(line)
                written += len(line)
            if rng.random() < 0.5:
                start = rng.randrange(len(text))
                data = (text[start:] + text)[:16]
            else:
                data = rng.randbytes(16)
            line = record(0, address & 0xFFFF, data)
            f.write(line)
            written += len(line)
            address += 16
            if address % 0x40000 == 0:
                address += 0x100  # a gap: the next record starts another section
        f.write(record(1, 0, b""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--size", type=float, default=11)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--file")
    args = parser.parse_args()

    path = args.file or os.path.join(tempfile.mkdtemp(prefix="tov-bench-hex-"), "big.hex")
    if not os.path.exists(path):
        generate(path, int(args.size * 1024 * 1024))
    size = os.path.getsize(path)

    best = None
    sections = 0
    for _ in range(args.runs):
        start = time.perf_counter()
        result = subprocess.run([args.probe, "-c", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit("probe failed: " + result.stderr.decode(errors="replace"))
        sections = result.stdout.count(b"\ncontents ")
        best = elapsed if best is None else min(best, elapsed)
    print("file: %s (%.1f MiB, %d sections)" % (path, size / 1048576, sections))
    print("best of %d runs: %.3f s (%.1f MiB/s)" % (args.runs, best, size / 1048576 / best))


if __name__ == "__main__":
    main()
