#!/usr/bin/env python3
"""Time of section garbage collection in tov_link.

Usage: gc_sections.py TOV_LINK [--functions N ...] [--objects N] [--runs N] [--dir PATH]

Makes (in --dir, default a temporary directory) a program of N functions (by default
20,000 and 40,000) spread over --objects (200) C objects compiled by clang with
-ffunction-sections -fdata-sections -g: every even function calls the next even one, so
that half of the program is reachable from main and half is not. Each program is run
through `tov_link --target elf32-testarm --gc-sections --stop-after=gc`; the best time of
the runs and tov_link's peak memory are printed with the inputs' size, then the growth of the
time from one count to the next. Goal: twice the functions in at most 2.2 times the time.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

CLANG = ["clang", "--target=armv7a-linux-gnueabihf", "-marm", "-fno-pic", "-ffreestanding",
         "-nostdlib", "-O1", "-g", "-ffunction-sections", "-fdata-sections", "-c"]


def make_program(directory, functions, objects):
    per = max(1, functions // objects)
    paths = []
    sources = []
    for k in range(objects):
        lines = []
        first, last = k * per, min(functions, (k + 1) * per)
        for f in range(first, last):
            lines.append("int fn_%d(int);" % (f + 2))
        for f in range(first, last):
            callee = "fn_%d(x + %d)" % (f + 2, f) if f % 2 == 0 and f + 2 < functions else "x"
            lines.append("__attribute__((noinline)) int fn_%d(int x) { "
                         "static const char s[] = \"repeated text %d\"; return %s + s[x & 7]; }"
                         % (f, f % 50, callee))
        if k == 0:
            lines.append("int main(void) { return fn_0(1); }")
            lines.append("void _start(void) { main(); for (;;) ; }")
        src = os.path.join(directory, "u%d.c" % k)
        with open(src, "w") as out:
            out.write("\n".join(lines) + "\n")
        sources.append(src)
        paths.append(src[:-2] + ".o")
    with ThreadPoolExecutor(max_workers=6) as pool:
        list(pool.map(lambda s: subprocess.run(CLANG + [s, "-o", s[:-2] + ".o"], check=True),
                      sources))
    return paths


def run(tov_link, objects, runs):
    best = None
    peak_kb = 0
    for _ in range(runs):
        start = time.perf_counter()
        child = subprocess.Popen([tov_link, "--target", "elf32-testarm", "--gc-sections",
                                  "--stop-after=gc"] + objects)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit("tov_link failed")
        best = elapsed if best is None else min(best, elapsed)
        peak_kb = max(peak_kb, usage.ru_maxrss)
    return best, peak_kb


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tov_link")
    parser.add_argument("--functions", type=int, nargs="*", default=[20000, 40000])
    parser.add_argument("--objects", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    top = args.dir or tempfile.mkdtemp(prefix="gc-bench-")
    previous = None
    try:
        for n in args.functions:
            d = os.path.join(top, "f%d" % n)
            os.makedirs(d, exist_ok=True)
            objects = make_program(d, n, args.objects)
            size = sum(os.path.getsize(o) for o in objects)
            best, peak_kb = run(args.tov_link, objects, args.runs)
            line = "%6d functions: %.3f s, inputs %.1f MB, peak memory %.1f MB" % (
                n, best, size / 1e6, peak_kb / 1024)
            if previous:
                line += ", time x%.2f for x%.2f functions" % (best / previous[1], n / previous[0])
            print(line)
            previous = (n, best)
    finally:
        if not args.dir:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
