#!/usr/bin/env python3
"""Time to copy ELF files through the library with tov_copy.

Usage: copy.py TOV_COPY [--sections N] [--runs N] [--dir PATH] [--no-instructions]

Makes (once, into --dir, default a temporary directory):
  - ARM objects of N and 2N sections (--sections, default 65300, past the ELF header's
    count, so the copy needs extended numbering and ".symtab_shndx"), each section one
    byte, assembled with llvm-mc;
  - an ARM executable of about 4 MB with debug information: C files of many functions
    compiled with clang (-O1 -g) and linked with ld.lld.
Then runs "TOV_COPY IN OUT" on each and prints the best wall time of --runs runs
(default 5), the goals (N sections under 1 s, the executable under 0.1 s) and the ratio
of the 2N-section time to the N-section time (goal: at most 2.2).

Wall times on a busy machine stretch with the load and the larger copy's memory traffic;
so, where valgrind is installed (and unless --no-instructions), each many-section copy also
runs once under callgrind and the ratio of the instructions executed is printed beside the
time ratio: the same figure whatever else the machine is doing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TRIPLE = "armv7a-unknown-linux-gnueabihf"


def many_sections(path, count):
    source = path + ".s"
    with open(source, "w") as out:
        for i in range(count):
            out.write('\t.section\t.s%d,"a",%%progbits\n\t.byte\t%d\n' % (i, i % 256))
        out.write("\t.globl\tlast_label\nlast_label:\n\t.byte\t0\n")
    subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", source, "-o", path],
                   check=True)
    os.unlink(source)


def big_program(directory, path):
    objects = []
    for f in range(100):
        src = os.path.join(directory, "unit%d.c" % f)
        with open(src, "w") as out:
            for i in range(150):
                out.write("int f%d_%d(int a, int b) {\n"
                          "  int r = a * %d + b;\n"
                          "  for (int i = 0; i < b; ++i) r += (r ^ i) * %d;\n"
                          "  return r;\n}\n" % (f, i, i + 1, f + 3))
        obj = src + ".o"
        subprocess.run(["clang", "--target=" + TRIPLE, "-O1", "-g", "-c", src, "-o", obj],
                       check=True)
        objects.append(obj)
    subprocess.run(["ld.lld", "-e", "0", "-o", path] + objects, check=True)


def best_time(copy, source, target, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run([copy, source, target], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit("copy failed: " + result.stderr.decode(errors="replace"))
        best = elapsed if best is None else min(best, elapsed)
    return best


def instructions(copy, source, target):
    """Instructions executed by one copy, counted by callgrind."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                             copy, source, target], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = result.stderr.decode(errors="replace")
    found = re.search(r"I\s+refs:\s+([\d,]+)", err)
    if result.returncode != 0 or not found:
        sys.exit("copy under callgrind failed: " + err)
    return int(found.group(1).replace(",", ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("copy")
    parser.add_argument("--sections", type=int, default=65300)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir")
    parser.add_argument("--no-instructions", action="store_true")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="tov-elf-copy-bench-")
    os.makedirs(directory, exist_ok=True)
    times = {}
    counts = {}
    count_instructions = not args.no_instructions and shutil.which("valgrind")
    for count in (args.sections, 2 * args.sections):
        path = os.path.join(directory, "sections-%d.o" % count)
        if not os.path.exists(path):
            many_sections(path, count)
        times[count] = best_time(args.copy, path, path + ".copy", args.runs)
        line = "%d sections (%d bytes): %.3f s" % (count, os.path.getsize(path), times[count])
        if count_instructions:
            counts[count] = instructions(args.copy, path, path + ".copy")
            line += ", %d instructions" % counts[count]
        print(line)
    ratio = times[2 * args.sections] / times[args.sections]
    print("%d sections: %s (goal under 1 s); twice the sections: %.2f times the time "
          "(goal at most 2.20)" % (args.sections, "met" if times[args.sections] < 1 else "MISSED",
                                   ratio))
    if counts:
        print("twice the sections: %.2f times the instructions (goal at most 2.20)"
              % (counts[2 * args.sections] / counts[args.sections]))
    program = os.path.join(directory, "program.elf")
    if not os.path.exists(program):
        big_program(directory, program)
    t = best_time(args.copy, program, program + ".copy", args.runs)
    print("executable with debug information (%d bytes): %.3f s (goal under 0.1 s: %s)"
          % (os.path.getsize(program), t, "met" if t < 0.1 else "MISSED"))


if __name__ == "__main__":
    main()
