#!/usr/bin/env python3
"""Speed of the generic linker through tov_link.

Usage: generic.py TOV_LINK [--objects N] [--runs N] [--dir PATH]

Generates (with llvm-mc, into --dir, default a temporary directory) N ARM objects (default
200) holding together 20,000 functions and data objects and 100,000 relocations (calls
between objects, R_ARM_CALL, and absolute words, R_ARM_ABS32), then links them with
tov_link to raw binary and to elf32-little, best of --runs. The same is done with twice
the objects, and ld.lld's time for the same inputs under the same layout is printed
beside. Goal: under 0.5 s, and twice the input at most 2.2 times as long.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = """ENTRY(_start)
SECTIONS
{
  . = 0x10000;
  .text : { *(.text .text.*) } =0
  .rodata : { *(.rodata*) } =0
  . = ALIGN(0x1000) + (. & (0x1000 - 1));
  .data : { *(.data*) } =0
  .bss : { *(.bss*) *(COMMON) }
}
"""


def make_object(path, index, count):
    # 50 functions and 50 data objects per object; each function makes 3 calls and each
    # data object holds 2 absolute words: 500 relocations per object.
    lines = [".text"]
    if index == 0:
        lines += [".globl _start", "_start:", "  bl f0_0", "  b .", ""]
    for f in range(50):
        name = "f%d_%d" % (index, f)
        lines += [".globl " + name, ".p2align 2", name + ":"]
        for k in range(3):
            target = (index + 1 + k * 7 + f) % count
            lines.append("  bl f%d_%d" % (target, (f + k) % 50))
        lines.append("  bx lr")
    lines.append(".data")
    for d in range(50):
        name = "d%d_%d" % (index, d)
        lines += [".globl " + name, ".p2align 2", name + ":"]
        lines.append("  .word d%d_%d" % ((index + 3) % count, (d + 1) % 50))
        lines.append("  .word f%d_%d" % ((index + 5) % count, d))
    with open(path + ".s", "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["llvm-mc", "-triple=armv7a-linux-gnueabihf", "-filetype=obj",
                    path + ".s", "-o", path], check=True)
    os.remove(path + ".s")


def make_inputs(directory, count):
    paths = []
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        p = os.path.join(directory, "o%d.o" % i)
        if not os.path.exists(p):
            make_object(p, i, count)
        paths.append(p)
    return paths


def best(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if r.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(command[:4]), r.stderr.decode()))
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tov_link")
    ap.add_argument("--objects", type=int, default=200)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir")
    args = ap.parse_args()
    base = args.dir or tempfile.mkdtemp(prefix="bench-link-")
    os.makedirs(base, exist_ok=True)
    lld = shutil.which("ld.lld")
    script = os.path.join(base, "layout.lds")
    with open(script, "w") as f:
        f.write(SCRIPT)
    results = {}
    for n in (args.objects, 2 * args.objects):
        inputs = make_inputs(os.path.join(base, "n%d" % n), n)
        out = os.path.join(base, "out")
        for target in ("binary", "elf32-little"):
            t = best([args.tov_link, "--target", target, "-o", out] + inputs, args.runs)
            results[(n, target)] = t
        if lld:
            results[(n, "ld.lld")] = best([lld, "--no-rosegment", "-z", "norelro", "-T", script,
                                           "-o", out] + inputs, args.runs)
        print("%d objects, %d symbols, %d relocations:" % (n, n * 100, n * 500))
        for target in ("binary", "elf32-little", "ld.lld"):
            if (n, target) in results:
                label = "ld.lld (ELF)" if target == "ld.lld" else "tov_link --target " + target
                print("  %-32s %7.3f s" % (label, results[(n, target)]))
    n = args.objects
    for target in ("binary", "elf32-little"):
        ratio = results[(2 * n, target)] / results[(n, target)]
        goal = results[(n, target)] < 0.5 and ratio <= 2.2
        print("%s: %.3f s, twice the input %.2f times as long (goal: < 0.5 s, <= 2.2): %s"
              % (target, results[(n, target)], ratio, "met" if goal else "NOT met"))
    if not args.dir:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
