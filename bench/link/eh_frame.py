#!/usr/bin/env python3
"""Time of parsing, pruning and rewriting the .eh_frame sections of many objects.

Usage: eh_frame.py TOV_EH_FRAME_RUN [--objects N ...] [--functions N] [--runs N] [--dir PATH]

Makes (in --dir, default a temporary directory) ARM objects with llvm-mc, each with
--functions functions (100 by default) in sections of their own, each with call-frame
information in ".eh_frame"; then a relocatable link of them with ld.lld, whose one
".eh_frame" keeps one CIE per original object. For each --objects count (200 and 400 by
default) tov_eh_frame_run parses, prunes and rewrites the objects and then the
relocatable link; the best time of the runs is printed, and the growth from one count to
the next. Goal: under 0.5 s each, and linear (twice the objects, at most 2.2 times the
time).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

TRIPLE = "armv7a-unknown-freebsd"


def source(k, functions):
    lines = ["  .syntax unified", "  .cfi_sections .eh_frame"]
    for i in range(functions):
        name = "f_%d_%d" % (k, i)
        lines += ['  .section .text.%s,"ax",%%progbits' % name, "  .globl " + name,
                  "%s:" % name, "  .cfi_startproc", "  push {r4, lr}",
                  "  .cfi_def_cfa_offset 8", "  .cfi_offset lr, -4", "  pop {r4, pc}",
                  "  .cfi_endproc"]
    return "\n".join(lines) + "\n"


def best(run, files, runs):
    times, line = [], ""
    for _ in range(runs):
        out = subprocess.run([run] + files, check=True, capture_output=True, text=True).stdout
        line, seconds = out.strip().split("\n")
        times.append(float(seconds))
    return min(times), line


def main():
    p = argparse.ArgumentParser()
    p.add_argument("run")
    p.add_argument("--objects", type=int, nargs="+", default=[200, 400])
    p.add_argument("--functions", type=int, default=100)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    a = p.parse_args()
    mc = shutil.which("llvm-mc") or shutil.which("llvm-mc-14")
    lld = shutil.which("ld.lld") or shutil.which("ld.lld-14")
    work = a.dir or tempfile.mkdtemp(prefix="eh-frame-bench-")
    os.makedirs(work, exist_ok=True)
    objects = []
    for k in range(max(a.objects)):
        obj = os.path.join(work, "o%d.o" % k)
        if not os.path.exists(obj):
            src = obj[:-2] + ".s"
            with open(src, "w") as f:
                f.write(source(k, a.functions))
            subprocess.run([mc, "-triple=" + TRIPLE, "-filetype=obj", src, "-o", obj], check=True)
        objects.append(obj)
    previous = {}
    for n in a.objects:
        files = objects[:n]
        rel = os.path.join(work, "r%d.o" % n)
        subprocess.run([lld, "-r", "-o", rel] + files, check=True)
        for kind, inputs in (("objects", files), ("relocatable", [rel])):
            seconds, line = best(a.run, inputs, a.runs)
            growth = ""
            if kind in previous:
                growth = " growth %.2f" % (seconds / previous[kind] if previous[kind] else 0)
            previous[kind] = seconds
            print("%-11s %4d objects x %d functions: %.4f s (%s)%s" %
                  (kind, n, a.functions, seconds, line, growth))
    if not a.dir:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
