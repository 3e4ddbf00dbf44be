#!/usr/bin/env python3
"""Time of merging the mergeable sections of many objects with repeated strings.

Usage: merge.py TOV_MERGE_RUN [--objects N ...] [--strings N] [--distinct N] [--runs N]
                [--dir PATH]

Makes (in --dir, default a temporary directory) ARM objects with llvm-mc, each with an
"aMS" ".rodata.str1.1" section and a ".debug_str" of --strings strings (2,000 by
default) drawn from --distinct different ones (20,000), so that most strings repeat
between objects and many are tails of others; and a 4-byte "aM" constant section. For
each --objects count (by default 200 and 400) tov_merge_run enters the objects into one
link and merges; the best merge time of the runs is printed with the input and merged
bytes, and then the growth of the time from one count to the next. Goal: linear (twice
the objects, at most 2.2 times the time).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

TRIPLE = "armv7a-unknown-freebsd"


def source(k, strings, distinct):
    lines = ['  .section .rodata.str1.1,"aMS",%progbits,1']
    for i in range(strings):
        n = (k * 7919 + i * 104729) % distinct
        # Every fourth string is the tail of a longer one: "name_N" inside "prefix_name_N".
        lines.append('  .asciz "%sname_%d"' % ("prefix_" if n % 4 == 0 else "", n // 2))
    lines.append('  .section .debug_str,"MS",%progbits,1')
    for i in range(strings):
        n = (k * 31 + i * 7) % distinct
        lines.append('  .asciz "unsigned int debug name %d"' % n)
    lines.append('  .section .rodata.cst4,"aM",%progbits,4')
    lines.append("  .p2align 2")
    for i in range(64):
        lines.append("  .long %d" % ((k + i) % 256))
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("--objects", type=int, nargs="+", default=[200, 400])
    p.add_argument("--strings", type=int, default=2000)
    p.add_argument("--distinct", type=int, default=20000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    a = p.parse_args()
    workdir = a.dir or tempfile.mkdtemp(prefix="merge-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        paths = []
        for k in range(max(a.objects)):
            src = os.path.join(workdir, "m%d.s" % k)
            obj = os.path.join(workdir, "m%d.o" % k)
            if not os.path.exists(obj):
                with open(src, "w") as f:
                    f.write(source(k, a.strings, a.distinct))
                subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src],
                               check=True)
            paths.append(obj)
        previous = None
        for count in a.objects:
            best = None
            lines = []
            for _ in range(a.runs):
                out = subprocess.run([a.tool] + paths[:count], check=True, capture_output=True,
                                     text=True).stdout.split("\n")
                lines = [l for l in out if l and not l.startswith("seconds ")]
                t = float([l for l in out if l.startswith("seconds ")][0].split()[1])
                best = t if best is None else min(best, t)
            print("objects %d: merge %.3f s" % (count, best))
            for l in lines:
                name, inb, outb = l.split()
                print("  %-16s input %10d bytes  merged %9d bytes" % (name, int(inb), int(outb)))
            if previous:
                print("  growth x%.2f for x%.2f objects" % (best / previous[1], count / previous[0]))
            previous = (count, best)
    finally:
        if not a.dir:
            shutil.rmtree(workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
