#!/usr/bin/env python3
"""Time to recognise ELF files with many sections through the library.

Usage: recognize_sections.py TOV_PROBE [--sections N] [--runs N] [--dir PATH]

Assembles (once, with llvm-mc, into --dir, default a temporary directory) an ARM object
of --sections sections (default 65300, past the ELF header's count, so extended
numbering is used), each holding one allocated byte, then runs "TOV_PROBE FILE", which
recognises the file and lists its sections, and prints the best wall time of --runs runs (default 5) with the file's size
and the time per section.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time


def generate(path, count):
    source = path + ".s"
    with open(source, "w") as out:
        for i in range(count):
            out.write('\t.section\t.s%d,"a",%%progbits\n\t.byte\t%d\n' % (i, i % 256))
    subprocess.run(["llvm-mc", "-triple=armv7a-unknown-freebsd", "-filetype=obj", source,
                    "-o", path], check=True)
    os.unlink(source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--sections", type=int, default=65300)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="tov-elf-bench-")
    path = os.path.join(directory, "sections-%d.o" % args.sections)
    if not os.path.exists(path):
        generate(path, args.sections)
    best = None
    for _ in range(args.runs):
        start = time.perf_counter()
        result = subprocess.run([args.probe, path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit("probe failed: " + result.stderr.decode(errors="replace"))
        best = elapsed if best is None else min(best, elapsed)
    size = os.path.getsize(path)
    print("file: %s (%d bytes, %d sections)" % (path, size, args.sections))
    print("best of %d: %.3f s, %.2f us per section" % (args.runs, best,
                                                      best * 1e6 / args.sections))


if __name__ == "__main__":
    main()
