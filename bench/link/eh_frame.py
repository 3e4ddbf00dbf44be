#!/usr/bin/env python3
"""Time of a tov_link run over many objects with .eh_frame, up to the laid-out output.

Usage: eh_frame.py TOV_LINK [--objects N ...] [--functions N] [--runs N] [--dir PATH]

Makes (in --dir, default a temporary directory) C objects compiled by clang with
-fdwarf-exceptions -ffunction-sections, each with --functions functions (100 by default)
and so one FDE per function; every function but each tenth is reachable from _start.
For each --objects count (200 and 400 by default) it also makes a relocatable link of
those objects with ld.lld -r, whose one ".eh_frame" keeps one CIE per original object.
Both inputs are run through
`tov_link --target elf32-testarm --gc-sections --eh-frame-hdr --stop-after=layout`
(garbage collection through the FDEs, placement, the .eh_frame editing and the unwind
header sizing); the best time of the runs is printed with the FDE count, then the growth
from one count to the next. Goal: under 0.5 s each at 200 objects, and linear (twice the
objects in at most 2.2 times the time).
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
         "-nostdlib", "-O1", "-fdwarf-exceptions", "-funwind-tables", "-ffunction-sections",
         "-c"]


def source(k, functions, objects):
    lines = []
    for i in range(functions):
        lines.append("int f_%d_%d(int);" % (k, i))
    if k == 0:
        for j in range(objects):
            lines.append("int f_%d_0(int);" % j)
    for i in range(functions):
        # Each function calls the next one of its object; each tenth is called by nothing.
        nxt = i + 1 if (i + 1) % 10 else i + 2
        body = "f_%d_%d(x + %d) * 3" % (k, nxt, i) if nxt < functions else "x + %d" % i
        lines.append("__attribute__((noinline)) int f_%d_%d(int x) { return %s; }" % (k, i, body))
    if k == 0:
        calls = " + ".join("f_%d_0(%d)" % (j, j) for j in range(objects))
        lines.append("int main(void) { return %s; }" % calls)
        lines.append("void _start(void) { main(); for (;;) ; }")
    return "\n".join(lines) + "\n"


def make_objects(work, count, functions, total):
    paths, todo = [], []
    for k in range(count):
        obj = os.path.join(work, "o%d.o" % k)
        paths.append(obj)
        if not os.path.exists(obj) or k == 0:
            src = obj[:-2] + ".c"
            with open(src, "w") as f:
                f.write(source(k, functions, total))
            todo.append(src)
    with ThreadPoolExecutor(max_workers=5) as pool:
        list(pool.map(lambda s: subprocess.run(CLANG + [s, "-o", s[:-2] + ".o"], check=True),
                      todo))
    return paths


def best(tov_link, inputs, runs, work):
    times = []
    fdes = "?"
    out_map = os.path.join(work, "map")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([tov_link, "--target", "elf32-testarm", "--gc-sections", "--eh-frame-hdr",
                        "--stop-after=layout", "--map", out_map] + inputs, check=True)
        times.append(time.perf_counter() - start)
    with open(out_map) as m:
        for line in m:
            f = line.rstrip("\n").split("\t")
            # output NAME VMA SIZE ...: the table holds (size - 12) / 8 FDEs.
            if f[0] == "output" and len(f) > 3 and f[1] == ".eh_frame_hdr":
                size = int(f[3], 16)
                fdes = str((size - 12) // 8) if size >= 12 else "0"
    return min(times), fdes


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tov_link")
    p.add_argument("--objects", type=int, nargs="+", default=[200, 400])
    p.add_argument("--functions", type=int, default=100)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    a = p.parse_args()
    lld = shutil.which("ld.lld") or shutil.which("ld.lld-14")
    top = a.dir or tempfile.mkdtemp(prefix="eh-frame-bench-")
    previous = {}
    try:
        for n in a.objects:
            work = os.path.join(top, "n%d" % n)
            os.makedirs(work, exist_ok=True)
            files = make_objects(work, n, a.functions, n)
            rel = os.path.join(work, "r.o")
            subprocess.run([lld, "-r", "-o", rel] + files, check=True)
            for kind, inputs in (("objects", files), ("relocatable", [rel])):
                seconds, fdes = best(a.tov_link, inputs, a.runs, work)
                growth = ""
                if kind in previous:
                    growth = ", time x%.2f for x%.2f objects" % (
                        seconds / previous[kind][1], n / previous[kind][0])
                previous[kind] = (n, seconds)
                print("%-11s %4d objects x %d functions: %.3f s, %s FDEs in the table%s" %
                      (kind, n, a.functions, seconds, fdes, growth))
    finally:
        if not a.dir:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
