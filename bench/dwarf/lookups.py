#!/usr/bin/env python3
"""Time of DWARF address lookups over a large ARM executable.

Usage: lookups.py PROBE [--files N] [--functions N] [--runs N] [--dir PATH]

PROBE is the built tov_dwarf_probe (tests/tov/dwarf). Writes N C files (400 by default)
of M functions each (25), every function calling an inlined helper, compiles them with
clang for 32-bit ARM with DWARF 4, DWARF 5 and zlib-compressed DWARF 4 (-O2,
-ffunction-sections, so every function is a sequence and every unit has a range list),
links each set with ld.lld, and asks the reader about every instruction of ".text".
Prints the lookups per second (best of the runs) for each.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

TRIPLE = "armv7a-unknown-freebsd"


def write_sources(directory, files, functions):
    paths = []
    for f in range(files):
        path = os.path.join(directory, "f%d.c" % f)
        with open(path, "w") as out:
            out.write("static inline __attribute__((always_inline)) int h(int x) {\n"
                      "  return x * 3 + 1;\n}\n")
            for i in range(functions):
                out.write("int fn_%d_%d(int a) {\n  int r = h(a) + %d;\n  return r * 2;\n}\n"
                          % (f, i, i))
        paths.append(path)
    return paths


def build(directory, sources, flags, link_flags, name):
    objects = []
    procs = []
    for src in sources:
        obj = src + "." + name + ".o"
        procs.append(subprocess.Popen(["clang", "--target=" + TRIPLE, "-O2", "-g",
                                       "-ffunction-sections", "-c", src, "-o", obj] + flags))
        objects.append(obj)
        if len(procs) >= 4:
            for p in procs:
                p.wait()
            procs = []
    for p in procs:
        p.wait()
    exe = os.path.join(directory, name + ".elf")
    subprocess.check_call(["ld.lld", "-e", "fn_0_0", "-o", exe] + link_flags + objects)
    return exe


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--functions", type=int, default=25)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="dwarf-bench-")
    os.makedirs(directory, exist_ok=True)
    sources = write_sources(directory, args.files, args.functions)
    variants = [("dwarf4", ["-gdwarf-4"], []), ("dwarf5", ["-gdwarf-5"], []),
                ("dwarf4-zlib", ["-gdwarf-4"], ["--compress-debug-sections=zlib"])]
    for name, flags, link_flags in variants:
        exe = build(directory, sources, flags, link_flags, name)
        best = None
        summary = ""
        for _ in range(args.runs):
            start = time.perf_counter()
            summary = subprocess.check_output([args.probe, "-q", exe, ".text"]).decode().strip()
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        lookups = int(summary.split()[1])
        print("%-12s %8d units  %s  %.3f s  %.0f lookups/s" %
              (name, args.files, summary, best, lookups / best))
    return 0


if __name__ == "__main__":
    sys.exit(main())
