#!/usr/bin/env python3
"""Time of vantor answering many addresses of an executable with many sections and no
debug information (symbol table only).

Usage: sections.py VANTOR [--sections N] [--addresses N] [--runs N] [--dir PATH]

VANTOR is the built program (tools/vantor/vantor). Writes one C file of N functions (8000
by default), compiles it for 32-bit ARM without debug information (-O2,
-ffunction-sections) and links it with ld.lld under a linker script that gives every
function an output section of its own. Picks K instruction addresses (100000) at random in
the code (seeded) and runs "vantor -f -i -C -e PROGRAM" with them on standard input.
Prints the elapsed time (best of the runs), the answers per second and the peak resident
memory of the process.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

import addresses  # the timing and section-table helpers of the address benchmark

TRIPLE = "armv7a-unknown-freebsd"


def build(directory, sections):
    source = os.path.join(directory, "many.c")
    with open(source, "w") as out:
        for i in range(sections):
            out.write("int fn%d(int a) { return a * %d + 1; }\n" % (i, i))
    script = os.path.join(directory, "many.ld")
    with open(script, "w") as out:
        out.write("SECTIONS {\n  . = 0x10000;\n")
        for i in range(sections):
            out.write("  .text.fn%d : { *(.text.fn%d) }\n" % (i, i))
        out.write("}\n")
    obj = source + ".o"
    subprocess.check_call(["clang", "--target=" + TRIPLE, "-O2", "-ffunction-sections",
                           "-fno-exceptions", "-c", source, "-o", obj])
    exe = os.path.join(directory, "many.elf")
    subprocess.check_call(["ld.lld", "-e", "0", "-T", script, "-o", exe, obj])
    return exe


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vantor")
    parser.add_argument("--sections", type=int, default=8000)
    parser.add_argument("--addresses", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="vantor-sections-")
    os.makedirs(directory, exist_ok=True)
    exe = build(directory, args.sections)
    ranges, shnum = addresses.code_ranges_and_count(exe)
    rng = random.Random(45)
    input_path = os.path.join(directory, "addresses.txt")
    with open(input_path, "w") as out:
        for _ in range(args.addresses):
            start, end = rng.choice(ranges)
            out.write("0x%x\n" % (start + 4 * rng.randrange(max(1, (end - start) // 4))))

    timed = addresses.time_vantor(args.vantor, exe, input_path, args.runs)
    if timed is None:
        return 1
    best, peak, answers = timed
    print("%d sections, %d addresses, symbols only: %.3f s, %d answers/s, %d output lines, "
          "peak memory %.1f MiB" % (shnum, args.addresses, best, args.addresses / best, answers,
                                    peak / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
