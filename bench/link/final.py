#!/usr/bin/env python3
"""Time of complete links by tov_link next to ld.lld's of the same inputs.

Usage: final.py TOV_LINK [--clang CLANG] [--ld-lld LD_LLD] [--runs N] [--scales N ...]

TOV_LINK is tests/tov/link/tov_link of the build (run with --target elf32-testarm). Two
links are generated and timed at each scale (1 and 2 by default: twice the size):
  static  200 objects x scale, 100 functions each (20,000 at scale 1); every function
          calls one of the next object (R_ARM_CALL) and the data holds two words of
          function addresses per function (R_ARM_ABS32); -static.
  shared  one object defining 50,000 x scale functions, each with a data word of its
          address; a version script puts half of them under four version nodes (one
          wildcard each), the other half stays unversioned; -shared --hash-style=both.
The best wall-clock time of --runs runs (3) of each linker is printed with the ratio
ours/ld.lld, then the growth from one scale to the next. Goal: within three times
ld.lld's time, and linear (twice the input, about twice the time).
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

FUNCTIONS_PER_OBJECT = 100
STATIC_OBJECTS = 200
SHARED_SYMBOLS = 50000
TARGET = "--target=armv7a-linux-gnueabihf"


def static_source(i, objects):
    nxt = (i + 1) % objects
    lines = ["  .syntax unified", "  .arm"]
    if i == 0:
        lines += ["  .text", "  .globl _start", "  .type _start,%function", "_start:",
                  "  bl f_0_0", "  mov r7, #1", "  svc #0"]
    for j in range(FUNCTIONS_PER_OBJECT):
        lines += ["  .text", "  .globl f_%d_%d" % (i, j), "  .type f_%d_%d,%%function" % (i, j),
                  "f_%d_%d:" % (i, j), "  bl f_%d_%d" % (nxt, j), "  bx lr",
                  "  .size f_%d_%d, .-f_%d_%d" % (i, j, i, j), "  .data",
                  "  .long f_%d_%d" % (i, j), "  .long f_%d_%d" % (nxt, j)]
    return "\n".join(lines) + "\n"


def shared_source(count):
    lines = ["  .syntax unified", "  .arm"]
    for k in range(count):
        # Names v1_ .. v4_ are versioned, u_ are not.
        name = ("v%d_%d" % (k % 4 + 1, k)) if k % 2 == 0 else ("u_%d" % k)
        lines += ["  .text", "  .globl " + name, "  .type %s,%%function" % name, name + ":",
                  "  bx lr", "  .size %s, .-%s" % (name, name), "  .data", "  .long " + name]
    return "\n".join(lines) + "\n"


VERSION_SCRIPT = """VER_1 { global: v1_*; };
VER_2 { global: v2_*; } VER_1;
VER_3 { global: v3_*; } VER_2;
VER_4 { global: v4_*; } VER_3;
"""


def assemble(clang, source, path):
    with open(path + ".s", "w") as f:
        f.write(source)
    subprocess.run([clang, TARGET, "-c", path + ".s", "-o", path], check=True)
    os.unlink(path + ".s")
    return path


def best_time(command, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(command, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(command[:6]), r.stderr))
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tov_link")
    p.add_argument("--clang", default=shutil.which("clang") or "clang")
    p.add_argument("--ld-lld", default=shutil.which("ld.lld") or "ld.lld")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--scales", type=int, nargs="+", default=[1, 2])
    a = p.parse_args()
    ours_base = [a.tov_link, "--target", "elf32-testarm"]
    results = {}
    with tempfile.TemporaryDirectory(prefix="final-bench-") as scratch:
        with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
            for scale in a.scales:
                d = os.path.join(scratch, "s%d" % scale)
                os.mkdir(d)
                objects = STATIC_OBJECTS * scale
                jobs = [pool.submit(assemble, a.clang, static_source(i, objects),
                                    os.path.join(d, "o%d.o" % i)) for i in range(objects)]
                inputs = [j.result() for j in jobs]
                shared_o = assemble(a.clang, shared_source(SHARED_SYMBOLS * scale),
                                    os.path.join(d, "shared.o"))
                script = os.path.join(d, "ver.map")
                with open(script, "w") as f:
                    f.write(VERSION_SCRIPT)
                links = {
                    "static": (["-static", "-o", os.path.join(d, "static.tov")] + inputs,
                               ["-static", "-o", os.path.join(d, "static.lld")] + inputs),
                    "shared": (["-shared", "--hash-style=both", "--version-script", script, "-o",
                                os.path.join(d, "shared.tov"), shared_o],
                               ["-shared", "--hash-style=both", "--version-script", script, "-o",
                                os.path.join(d, "shared.lld"), shared_o]),
                }
                for name, (ours_args, lld_args) in links.items():
                    ours = best_time(ours_base + ours_args, a.runs)
                    lld = best_time([a.ld_lld] + lld_args, a.runs)
                    results[(name, scale)] = (ours, lld)
                    size = ("%d objects, %d functions" % (objects, objects * FUNCTIONS_PER_OBJECT)
                            if name == "static" else "%d exported symbols" %
                            (SHARED_SYMBOLS * scale))
                    print("%-6s scale %d (%s): tov_link %.3f s, ld.lld %.3f s, ratio %.2f" %
                          (name, scale, size, ours, lld, ours / max(lld, 1e-6)))
    for name in ("static", "shared"):
        for s0, s1 in zip(a.scales, a.scales[1:]):
            o0, l0 = results[(name, s0)]
            o1, l1 = results[(name, s1)]
            print("%-6s growth x%.2f input: tov_link x%.2f, ld.lld x%.2f" %
                  (name, s1 / s0, o1 / max(o0, 1e-6), l1 / max(l0, 1e-6)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
