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
import struct
import subprocess
import sys
import tempfile
import time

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


def code_ranges(path):
    """[start, end) of every allocated executable section, from the ELF32 section headers."""
    data = open(path, "rb").read()
    e = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(e + "I", data, 32)
    shentsize, shnum = struct.unpack_from(e + "HH", data, 46)
    ranges = []
    for i in range(shnum):
        (_, _, flags, addr, _, size) = struct.unpack_from(e + "IIIIII", data, shoff + i * shentsize)
        if flags & 0x6 == 0x6 and size:  # SHF_ALLOC | SHF_EXECINSTR
            ranges.append((addr, addr + size))
    return ranges, shnum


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
    ranges, shnum = code_ranges(exe)
    rng = random.Random(45)
    input_path = os.path.join(directory, "addresses.txt")
    with open(input_path, "w") as out:
        for _ in range(args.addresses):
            start, end = rng.choice(ranges)
            out.write("0x%x\n" % (start + 4 * rng.randrange(max(1, (end - start) // 4))))

    best = None
    peak = 0
    answers = 0
    for _ in range(args.runs):
        with open(input_path, "rb") as stdin:
            start = time.perf_counter()
            proc = subprocess.Popen([args.vantor, "-f", "-i", "-C", "-e", exe], stdin=stdin,
                                    stdout=subprocess.PIPE)
            out = proc.stdout.read()
            _, status, usage = os.wait4(proc.pid, 0)
            elapsed = time.perf_counter() - start
        if status != 0:
            print("vantor failed with status %d" % status, file=sys.stderr)
            return 1
        answers = out.count(b"\n")
        peak = max(peak, usage.ru_maxrss)
        best = elapsed if best is None else min(best, elapsed)
    print("%d sections, %d addresses, symbols only: %.3f s, %d answers/s, %d output lines, "
          "peak memory %.1f MiB" % (shnum, args.addresses, best, args.addresses / best, answers,
                                    peak / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
